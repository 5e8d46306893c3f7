#pragma once
// The append of the record stores that keep what they read: the file is taken as a JSON array of
// any values, each old element is written back exactly as it was read (its keys, their order,
// repeated keys, numbers as written, elements no record reader would take), only the new record
// is added, and the oldest elements go once the cap is passed.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "records/store.hpp"

namespace nuvrel::records {

// Compact: no white space at all. Pretty: two-space indentation, "key": value, empty arrays and
// objects as [] and {}.
enum class JsonLayout { Compact, Pretty };

// A text, or null when there is none: how an absent optional field is written.
inline base::json::Value text_or_null(const std::optional<std::string>& s) {
    return s ? base::json::Value::string(*s) : base::json::Value::null();
}

// Writes one value: members in their order (a repeated name kept), numbers of Kind::Number as
// written, strings escaped as every JSON writer of the program escapes them.
std::string json_text(const base::json::Value& v, JsonLayout layout);
// The same into wiped storage, for a store whose text is secret.
base::SecretString secret_json_text(const base::json::Value& v, JsonLayout layout);

// `current` (null: no file yet) with `record` appended and only the newest `cap` elements kept,
// in `layout`; none when `current` is not one JSON array, so that the store frame keeps that
// file aside instead of replacing it.
std::optional<base::SecretString> append_untyped(const std::string* current, const base::json::Value& record,
                                                 std::size_t cap, JsonLayout layout);

// One locked append_untyped on the store `name` through the frame's rewrite_store: a file that is
// not one JSON array (or, sealed, does not open) is kept aside and the new file holds the record.
std::expected<void, base::IoError> append_to_store(const std::filesystem::path& vault_dir, std::string_view name,
                                                   const base::json::Value& record, std::size_t cap, JsonLayout layout,
                                                   const StoreForm& form = {});

}  // namespace nuvrel::records
