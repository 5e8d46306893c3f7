/*
 * Secret templates are kept in one sealed JSON object whose field "templates" holds the array.
 * Loading decrypts the text, parses it as a whole and turns failures into an empty list. Saving
 * and deleting go through change_library instead, which reads the current library, changes it in
 * memory and returns the full new text within one rewrite_store call. secret_template_line_fault
 * only reports: the calls that change the library do not run it, so a caller that wants unfit
 * templates refused asks it first.
 */
#include "records/secret_templates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "pages/internal_records.hpp"
#include "pages/secret.hpp"
#include "records/array_form.hpp"
#include "records/list_store.hpp"
#include "records/store.hpp"

namespace nuvrel::records {

namespace fs = std::filesystem;
namespace json = base::json;
using ordered_json = nlohmann::ordered_json;

namespace secret_templates_detail {
namespace {

constexpr std::string_view kTemplatesFile = "templates.json";

// Every key is written, in field order, a missing default value as null.
constexpr json::Record kTemplateField{
    "struct TemplateField",
    json::kObjectOrArray,
    json::field("key", &TemplateField::key),
    json::field("label", &TemplateField::label),
    json::field("field_type", &TemplateField::field_type),
    json::field("default_value", &TemplateField::default_value, json::Presence::Optional),
    json::field("required", &TemplateField::required),
};

// One table serves both reading and writing. Renaming "fields", for example, changes both sides at
// once, and libraries stored under the old key would stop reading. A bad entry in the nested list
// fails its template, and with it the library.
constexpr json::Record kTemplate{
    "struct SecretTemplate",
    json::kObjectOrArray,
    json::field("id", &SecretTemplate::id),
    json::field("name", &SecretTemplate::name),
    json::field("icon", &SecretTemplate::icon),
    json::field("fields", &SecretTemplate::fields, json::Presence::Required,
                json::list_of(kTemplateField, whole_array_form(kTemplateField))),
    json::field("use_count", &SecretTemplate::use_count),
    json::field("created_at", &SecretTemplate::created_at),
};

std::expected<SecretTemplate, json::JsonError> read_template(const json::Value& v) {
    return kTemplate.read(v);
}

// None means the text is not a library; an empty "templates" array gives an empty list.
// change_library depends on that difference.
std::optional<std::vector<SecretTemplate>> parse_library(std::string_view text) {
    return parse_list_in(text, "struct TemplateLibrary", "templates", read_template);
}

ordered_json templates_value(const std::vector<SecretTemplate>& templates) {
    return kTemplate.objects(templates);
}

// The wrapping key must match the one parse_library requires, or the next read of the file fails.
std::string library_text(const std::vector<SecretTemplate>& templates) {
    ordered_json root = ordered_json::object();
    root["templates"] = templates_value(templates);
    return base::json::compact(root);
}

// A lone carriage return counts as a break too, not just a newline.
bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// A key as an error shows it: its line breaks written as escapes, so the text stays one line.
std::string shown_key(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// A field line's key is read trimmed, so blanks around it are harmless; anything else must be
// what a field line can carry.
bool is_field_key(std::string_view key) {
    // Only the space character is trimmed, so a tab stays in the key and is judged with it. For "
    // api key " first is 2 and last is 8, so the 7 characters "api key" are tested. An empty or
    // all-blank key has to leave before the length is computed, because it has no first position.
    const auto first = key.find_first_not_of(' ');
    if (first == std::string_view::npos) return false;
    const auto last = key.find_last_not_of(' ');
    return pages::is_secret_field_name(key.substr(first, last - first + 1));
}

// One locked read-change-write of the sealed library.
template <class F>
std::expected<void, base::IoError> change_library(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                                  F&& change) {
    // A null current starts from an empty list, so the first save creates the library. The change
    // works on the text handed to this callback, not on a list the caller loaded earlier, so other
    // templates saved in between are kept.
    return rewrite_store(
        vault_dir, kTemplatesFile,
        [&](const std::string* current) -> std::optional<std::string> {
            std::vector<SecretTemplate> list;
            if (current) {
                auto read = parse_library(*current);
                // None, rather than an empty list, lets rewrite_store keep the unreadable file
                // aside; going on with an empty list would replace it as though it had held no
                // templates.
                if (!read) return std::nullopt;
                list = std::move(*read);
            }
            change(list);
            return library_text(list);
        },
        StoreForm{key});
}

}  // namespace
}  // namespace secret_templates_detail

std::expected<SecretTemplate, json::JsonError> read_secret_template(const json::Value& v) {
    return secret_templates_detail::read_template(v);
}

// The first fault found is the answer: the name, then for each field its key, label and default.
// The id, icon and field_type are not looked at.
std::optional<std::string> secret_template_line_fault(const SecretTemplate& t) {
    if (secret_templates_detail::has_line_break(t.name)) return std::string("the name holds a line break");
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
        const TemplateField& f = t.fields[i];
        // Fields are counted from 1 for the reader, so index 0 is shown as field 1. The key is
        // escaped because it may itself hold the line break being reported.
        const std::string which = fmt::format("field {} (`{}`)", i + 1, secret_templates_detail::shown_key(f.key));
        if (!secret_templates_detail::is_field_key(f.key))
            return which + ": a key holds letters, digits, spaces, \"-\", \".\" and \"_\", and not only spaces";
        if (secret_templates_detail::has_line_break(f.label)) return which + ": the label holds a line break";
        if (f.default_value && secret_templates_detail::has_line_break(*f.default_value))
            return which + ": the default value holds a line break";
    }
    return std::nullopt;
}

// The view points into text, which lives until the return, while the templates own their strings.
std::vector<SecretTemplate> load_template_library(const fs::path& vault_dir, std::span<const std::uint8_t> key) {
    auto text = pages::read_internal_file(store_file(vault_dir, secret_templates_detail::kTemplatesFile), key);
    if (!text) return {};
    return secret_templates_detail::parse_library(text->view()).value_or(std::vector<SecretTemplate>{});
}

// This is the bare array, without the "templates" wrapper, so parse_library would not accept it as
// file content.
std::string secret_templates_json(const std::vector<SecretTemplate>& templates) {
    return base::json::compact(secret_templates_detail::templates_value(templates));
}

// The stored template is replaced whole, use_count and created_at included; nothing is merged from
// the old one. A caller that changes one property must pass the others along.
std::expected<void, base::IoError> save_secret_template(const fs::path& vault_dir, const SecretTemplate& t,
                                                        std::span<const std::uint8_t> key) {
    return secret_templates_detail::change_library(vault_dir, key, [&](std::vector<SecretTemplate>& list) {
        auto it = std::find_if(list.begin(), list.end(), [&](const SecretTemplate& s) { return s.id == t.id; });
        if (it != list.end())
            *it = t;
        else
            list.push_back(t);
    });
}

// Where two templates share an id, saving touches the first and leaves the second, while deleting
// removes both.
std::expected<void, base::IoError> delete_secret_template(const fs::path& vault_dir, std::string_view template_id,
                                                          std::span<const std::uint8_t> key) {
    return secret_templates_detail::change_library(vault_dir, key, [&](std::vector<SecretTemplate>& list) {
        std::erase_if(list, [&](const SecretTemplate& s) { return s.id == template_id; });
    });
}

}  // namespace nuvrel::records
