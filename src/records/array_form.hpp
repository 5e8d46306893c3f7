#pragma once
// A record given as an array of its values must hold every one of them, its optional values as
// null; the strict reader's array form alone would let trailing optional values be left out.
#include "base/json.hpp"

namespace nuvrel::records {

// The reader of `record` (a base::json::Record) behind that length check.
template <class R>
constexpr auto whole_array_form(R record) {
    return [record](const base::json::Value& v) -> decltype(record.read(v)) {
        if (auto e = base::json::short_sequence(v, record.size(), record.expecting())) return std::unexpected(*e);
        return record.read(v);
    };
}

}  // namespace nuvrel::records
