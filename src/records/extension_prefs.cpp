/*
 * Reads and replaces a single preferences record that is stored encrypted under the caller's key.
 * Nested record descriptions define the strict JSON form, and the same reader serves stored text
 * and values handed in by callers. Loading falls back to a default record, while saving stamps the
 * time, renders the text and only then enters the rewrite, where the old text is checked but not
 * merged.
 */
#include "records/extension_prefs.hpp"

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "pages/internal_records.hpp"
#include "records/array_form.hpp"
#include "records/store.hpp"

namespace nuvrel::records {

namespace fs = std::filesystem;
namespace json = base::json;
using ordered_json = nlohmann::ordered_json;

namespace extension_prefs_detail {
namespace {

constexpr std::string_view kPrefsFile = "extension-prefs.json";

// Every key is written, in field order, absent values as null.
constexpr json::Record kDomainPref{
    "struct DomainCredentialPref",
    json::kObjectOrArray,
    json::field("domain", &DomainCredentialPref::domain),
    json::field("preferred_page_path", &DomainCredentialPref::preferred_page_path),
    json::field("preferred_label", &DomainCredentialPref::preferred_label),
    json::field("match_mode", &DomainCredentialPref::match_mode, json::Presence::Optional),
};

// Every field is required, so a short array already fails here and the list below needs no
// whole_array_form for it.
constexpr json::Record kRecent{
    "struct RecentlyUsedEntry",
    json::kObjectOrArray,
    json::field("page_path", &RecentlyUsedEntry::page_path),
    json::field("label", &RecentlyUsedEntry::label),
    json::field("domain", &RecentlyUsedEntry::domain),
    json::field("username", &RecentlyUsedEntry::username),
    json::field("timestamp", &RecentlyUsedEntry::timestamp),
};

constexpr json::Record kGeneratorDefaults{
    "struct GeneratorDefaults",
    json::kObjectOrArray,
    json::field("length", &GeneratorDefaults::length),
    json::field("uppercase", &GeneratorDefaults::uppercase),
    json::field("lowercase", &GeneratorDefaults::lowercase),
    json::field("digits", &GeneratorDefaults::digits),
    json::field("symbols", &GeneratorDefaults::symbols),
    json::field("exclude_ambiguous", &GeneratorDefaults::exclude_ambiguous),
};

// domain_preferences passes whole_array_form because match_mode is optional and last: an entry of
// three values would otherwise be accepted without it. generator_defaults may be absent, null or a
// full record.
constexpr json::Record kPrefs{
    "struct ExtensionPrefs",
    json::kObjectOrArray,
    json::field("excluded_domains", &ExtensionPrefs::excluded_domains),
    json::field("domain_preferences", &ExtensionPrefs::domain_preferences, json::Presence::Required,
                json::list_of(kDomainPref, whole_array_form(kDomainPref))),
    json::field("recently_used", &ExtensionPrefs::recently_used, json::Presence::Required, json::list_of(kRecent)),
    json::field("generator_defaults", &ExtensionPrefs::generator_defaults, json::Presence::Optional,
                json::nested_or_null(kGeneratorDefaults)),
    json::field("updated_at", &ExtensionPrefs::updated_at, json::Presence::Optional),
};

// The last two of the five fields are optional, so the length check is needed at this level too:
// an array of four values is refused, while one with null in fifth place passes it.
std::expected<ExtensionPrefs, json::JsonError> read_prefs(const json::Value& v) {
    return whole_array_form(kPrefs)(v);
}

// Drops the error details, since loading and saving only need to know whether the text is usable.
std::optional<ExtensionPrefs> parse_prefs(std::string_view text) {
    auto r = json::read_text(text, read_prefs);
    if (!r) return std::nullopt;
    return std::move(*r);
}

ordered_json prefs_value(const ExtensionPrefs& p) {
    return kPrefs.object(p);
}

}  // namespace
}  // namespace extension_prefs_detail

std::expected<ExtensionPrefs, json::JsonError> read_extension_prefs(const json::Value& v) {
    return extension_prefs_detail::read_prefs(v);
}

std::string extension_prefs_json(const ExtensionPrefs& prefs) {
    return base::json::compact(extension_prefs_detail::prefs_value(prefs));
}

ExtensionPrefs load_extension_prefs(const fs::path& vault_dir, std::span<const std::uint8_t> key) {
    auto text = pages::read_internal_file(store_file(vault_dir, extension_prefs_detail::kPrefsFile), key);
    // A failed read and text that does not parse both end in the default record, so a caller
    // cannot tell them from preferences that were never saved.
    if (!text) return {};
    return extension_prefs_detail::parse_prefs(text->view()).value_or(ExtensionPrefs{});
}

// prefs is taken by value, so the new stamp does not show up in the caller's own record.
std::expected<void, base::IoError> save_extension_prefs(const fs::path& vault_dir, ExtensionPrefs prefs,
                                                        std::span<const std::uint8_t> key, const base::Clock& clock) {
    // Must come before the rendering below, or the stored text would carry the old stamp.
    prefs.updated_at = base::UtcDateTime::now(clock).to_rfc3339_offset();
    const base::SecretString text(extension_prefs_json(prefs));
    return rewrite_store(
        vault_dir, extension_prefs_detail::kPrefsFile,
        [&](const std::string* current) -> std::optional<std::string> {
            // The old record is replaced whole, but one that cannot be read is kept aside first.
            if (current && !extension_prefs_detail::parse_prefs(*current)) return std::nullopt;
            // A copy, because the callback has to answer with a plain string; the rendered text
            // stays in its SecretString for as long as the rewrite lasts.
            return std::string(text.view());
        },
        StoreForm{key});
}

}  // namespace nuvrel::records
