#pragma once
// A record given as an array of its values must hold every one of them, its optional values as
// null; the strict reader's array form alone would let trailing optional values be left out.
#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace nuvrel::records {

// The length error when `v` is an array of fewer than `fields` values; none otherwise.
inline std::optional<base::json::JsonError> short_array_form(const base::json::Value& v, std::size_t fields,
                                                             std::string_view expecting) {
    if (v.kind() != base::json::Kind::Array || v.items().size() >= fields) return std::nullopt;
    return base::json::JsonError{
        fmt::format("invalid length {}, expected {} with {} elements", v.items().size(), expecting, fields), v.end()};
}

// The reader of `record` (a base::json::Record) behind that length check.
template <class R>
constexpr auto whole_array_form(R record) {
    return [record](const base::json::Value& v) -> decltype(record.read(v)) {
        if (auto e = short_array_form(v, record.size(), record.expecting())) return std::unexpected(*e);
        return record.read(v);
    };
}

}  // namespace nuvrel::records
