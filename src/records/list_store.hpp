#pragma once
// The stores that hold one list of records: as a bare JSON array, or in one field of a wrapping
// record. A text that is not that list reads as none, so that a rewrite keeps the file aside.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "records/store.hpp"

namespace nuvrel::records {

// The list of what `item` (const Value& -> std::expected<T, JsonError>) reads.
template <class F>
using ListOf = std::vector<typename std::invoke_result_t<F&, const base::json::Value&>::value_type>;

// A bare array of records.
template <class F>
std::optional<ListOf<F>> parse_list(std::string_view text, F item) {
    auto r = base::json::read_text(text, base::json::array_of(std::move(item)));
    if (!r) return std::nullopt;
    return std::move(*r);
}

// The array in the field `key` of the record `expecting` names ("struct VaultStats").
template <class F>
std::optional<ListOf<F>> parse_list_in(std::string_view text, std::string_view expecting, std::string_view key,
                                       F item) {
    auto r = base::json::read_text(text, [&](const base::json::Value& v) {
        return base::json::read_record<ListOf<F>>(v, std::string(expecting), true, [&](auto& rd, auto& list) {
            rd.required(key, list, base::json::array_of(item));
        });
    });
    if (!r) return std::nullopt;
    return std::move(*r);
}

// The list of the store `name` as parse (std::string_view -> std::optional<list>) reads it; empty
// when the file is missing or does not read.
template <class Parse>
auto load_list(const std::filesystem::path& vault_dir, std::string_view name, Parse&& parse,
               const StoreForm& form = {}) {
    using List = typename std::invoke_result_t<Parse&, std::string_view>::value_type;
    auto text = read_store_text(vault_dir, name, form);
    if (!text) return List{};
    return parse(*text).value_or(List{});
}

}  // namespace nuvrel::records
