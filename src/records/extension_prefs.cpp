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

std::expected<DomainCredentialPref, json::JsonError> read_domain_pref(const json::Value& v) {
    if (auto e = short_array_form(v, 4, "struct DomainCredentialPref")) return std::unexpected(*e);
    return json::read_record<DomainCredentialPref>(v, "struct DomainCredentialPref", true, [](auto& r, auto& p) {
        r.required("domain", p.domain);
        r.required("preferred_page_path", p.preferred_page_path);
        r.required("preferred_label", p.preferred_label);
        r.optional("match_mode", p.match_mode);
    });
}

std::expected<RecentlyUsedEntry, json::JsonError> read_recent(const json::Value& v) {
    return json::read_record<RecentlyUsedEntry>(v, "struct RecentlyUsedEntry", true, [](auto& r, auto& e) {
        r.required("page_path", e.page_path);
        r.required("label", e.label);
        r.required("domain", e.domain);
        r.required("username", e.username);
        r.required("timestamp", e.timestamp);
    });
}

std::expected<GeneratorDefaults, json::JsonError> read_generator_defaults(const json::Value& v) {
    return json::read_record<GeneratorDefaults>(v, "struct GeneratorDefaults", true, [](auto& r, auto& g) {
        r.required("length", g.length);
        r.required("uppercase", g.uppercase);
        r.required("lowercase", g.lowercase);
        r.required("digits", g.digits);
        r.required("symbols", g.symbols);
        r.required("exclude_ambiguous", g.exclude_ambiguous);
    });
}

std::expected<ExtensionPrefs, json::JsonError> read_prefs(const json::Value& v) {
    if (auto e = short_array_form(v, 5, "struct ExtensionPrefs")) return std::unexpected(*e);
    return json::read_record<ExtensionPrefs>(v, "struct ExtensionPrefs", true, [](auto& r, auto& p) {
        r.required("excluded_domains", p.excluded_domains);
        r.required("domain_preferences", p.domain_preferences, json::array_of(read_domain_pref));
        r.required("recently_used", p.recently_used, json::array_of(read_recent));
        r.optional("generator_defaults", p.generator_defaults, json::nullable(read_generator_defaults));
        r.optional("updated_at", p.updated_at);
    });
}

std::optional<ExtensionPrefs> parse_prefs(std::string_view text) {
    auto r = json::read_text(text, read_prefs);
    if (!r) return std::nullopt;
    return std::move(*r);
}

ordered_json text_or_null(const std::optional<std::string>& s) {
    return s ? ordered_json(*s) : ordered_json(nullptr);
}

ordered_json prefs_value(const ExtensionPrefs& p) {
    ordered_json o = ordered_json::object();
    o["excluded_domains"] = p.excluded_domains;
    ordered_json prefs = base::json::objects_of(p.domain_preferences, [](ordered_json& e, const auto& d) {
        e["domain"] = d.domain;
        e["preferred_page_path"] = d.preferred_page_path;
        e["preferred_label"] = d.preferred_label;
        e["match_mode"] = text_or_null(d.match_mode);
    });
    o["domain_preferences"] = std::move(prefs);
    ordered_json recent = base::json::objects_of(p.recently_used, [](ordered_json& e, const auto& r) {
        e["page_path"] = r.page_path;
        e["label"] = r.label;
        e["domain"] = r.domain;
        e["username"] = r.username;
        e["timestamp"] = r.timestamp;
    });
    o["recently_used"] = std::move(recent);
    if (const auto& g = p.generator_defaults) {
        ordered_json e = ordered_json::object();
        e["length"] = g->length;
        e["uppercase"] = g->uppercase;
        e["lowercase"] = g->lowercase;
        e["digits"] = g->digits;
        e["symbols"] = g->symbols;
        e["exclude_ambiguous"] = g->exclude_ambiguous;
        o["generator_defaults"] = std::move(e);
    } else {
        o["generator_defaults"] = nullptr;
    }
    o["updated_at"] = text_or_null(p.updated_at);
    return o;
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
    if (!text) return {};
    return extension_prefs_detail::parse_prefs(text->view()).value_or(ExtensionPrefs{});
}

std::expected<void, base::IoError> save_extension_prefs(const fs::path& vault_dir, ExtensionPrefs prefs,
                                                        std::span<const std::uint8_t> key, const base::Clock& clock) {
    prefs.updated_at = base::UtcDateTime::now(clock).to_rfc3339_offset();
    const base::SecretString text(extension_prefs_json(prefs));
    return rewrite_store(
        vault_dir, extension_prefs_detail::kPrefsFile,
        [&](const std::string* current) -> std::optional<std::string> {
            // The old record is replaced whole, but one that cannot be read is kept aside first.
            if (current && !extension_prefs_detail::parse_prefs(*current)) return std::nullopt;
            return std::string(text.view());
        },
        StoreForm{key});
}

}  // namespace nuvrel::records
