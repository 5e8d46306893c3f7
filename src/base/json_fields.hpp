#pragma once
// The frame around a record read or written field by field, so that each record names only its
// own fields.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace nuvrel::base::json {

// One record of type T: fields(reader, record) asks for each field in the record's order, then the
// reader finishes. `expecting` and `allow_sequence` as for ObjectReader.
template <class T, class Fields>
std::expected<T, JsonError> read_record(const Value& v, std::string expecting, bool allow_sequence, Fields&& fields) {
    T out;
    ObjectReader r(v, std::move(expecting), allow_sequence);
    fields(r, out);
    NUVREL_CHECK(r.finish());
    return out;
}

// A reader of a record that may be null: null is none, anything else what `item` reads.
template <class F>
auto nullable(F item) {
    using T = typename std::invoke_result_t<F&, const Value&>::value_type;
    return [item = std::move(item)](const Value& v) -> std::expected<std::optional<T>, JsonError> {
        if (v.is_null()) return std::optional<T>{};
        NUVREL_TRY(record, item(v));
        return std::optional<T>(std::move(record));
    };
}

// An array of one object per element of `list`, its members written by fields(object, element).
template <class J = nlohmann::ordered_json, class List, class Fields>
J objects_of(const List& list, Fields&& fields) {
    J out = J::array();
    for (const auto& e : list) {
        J o = J::object();
        fields(o, e);
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace nuvrel::base::json
