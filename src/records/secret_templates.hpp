#pragma once
// The secret templates "templates.json" (sealed under the vault key): layouts the interface
// offers for a new secret block. Stored and listed only; nothing here applies one.
// Sealed, so every command of theirs needs the key. A template whose fields would break out of
// a secret block is refused on save.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "base/json.hpp"

namespace nuvrel::records {

struct TemplateField {
    std::string key;
    std::string label;
    std::string field_type;
    std::optional<std::string> default_value;
    bool required = false;
    friend bool operator==(const TemplateField&, const TemplateField&) = default;
};

struct SecretTemplate {
    std::string id;
    std::string name;
    std::string icon;
    std::vector<TemplateField> fields;
    std::uint32_t use_count = 0;
    std::string created_at;
    friend bool operator==(const SecretTemplate&, const SecretTemplate&) = default;
};

// The strict reader, for the file and for a command's argument alike.
std::expected<SecretTemplate, base::json::JsonError> read_secret_template(const base::json::Value& v);

// Why the interface could not write this template into a secret block as "key: default" lines
// without breaking out of it: a field key that reads back as no field key, or a line break in
// the name, a label, a key or a default. Names the field; none when the template is fit.
std::optional<std::string> secret_template_line_fault(const SecretTemplate& t);

// Stored order; a missing, unusable or undecryptable file gives no templates.
std::vector<SecretTemplate> load_template_library(const std::filesystem::path& vault_dir,
                                                  std::span<const std::uint8_t> key);
// The templates as a compact JSON array, keys in field order.
std::string secret_templates_json(const std::vector<SecretTemplate>& templates);

// Replaces the first template of that id in place, or appends it.
std::expected<void, base::IoError> save_secret_template(const std::filesystem::path& vault_dir, const SecretTemplate& t,
                                                        std::span<const std::uint8_t> key);
// Drops every template of that id; the file is written even when none matched.
std::expected<void, base::IoError> delete_secret_template(const std::filesystem::path& vault_dir,
                                                          std::string_view template_id,
                                                          std::span<const std::uint8_t> key);

}  // namespace nuvrel::records
