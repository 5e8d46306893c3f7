/*
 * Turns the vault's settings record into JSON and back, and keeps it recoverable on disk. One
 * field list, visit_fields, drives both directions, so the reader and the writer agree on names
 * and order. Reading tries the main file, then the backup, then defaults that carry over a vault
 * id salvaged from the damaged text. Writing sets an unusable main file aside, copies the current
 * one to the backup and then replaces it. Text from disk must pass the UTF-8 check before it is
 * parsed.
 */
#include "vault/vault_config.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "vault/log_targets.hpp"

namespace nuvrel::vault {
namespace fs = std::filesystem;
namespace json = base::json;
namespace {

// One call per key, in the record's order; `required` marks the eleven keys that must be present.
template <class Cfg, class F>
void visit_fields(Cfg& c, F&& f) {
    // A field's place in this list is its index in `seen` in parse_config_json: vault_version is
    // 0, theme is 2. Adding or removing a line means changing kKeys there as well. The place also
    // decides where the key stands in the written JSON.
    f("vault_version", c.vault_version, true);
    f("vault_id", c.vault_id, false);
    f("theme", c.theme, true);
    f("editor_font_size", c.editor_font_size, true);
    f("editor_font_family", c.editor_font_family, true);
    f("auto_save_delay_ms", c.auto_save_delay_ms, true);
    f("clipboard_clear_seconds", c.clipboard_clear_seconds, true);
    f("secret_auto_hide_seconds", c.secret_auto_hide_seconds, true);
    f("auto_lock_minutes", c.auto_lock_minutes, true);
    f("biometric_mode", c.biometric_mode, true);
    f("sync_backend", c.sync_backend, true);
    f("sync_remote_url", c.sync_remote_url, false);
    f("sync_interval_seconds", c.sync_interval_seconds, true);
    f("last_opened_page_id", c.last_opened_page_id, false);
    f("encrypted_page_display", c.encrypted_page_display, false);
    f("ui_scale", c.ui_scale, false);
    f("markdown_extensions", c.markdown_extensions, false);
    f("attachment_size_limit_mb", c.attachment_size_limit_mb, false);
    f("trash_retention_days", c.trash_retention_days, false);
    f("attachment_encrypt_default", c.attachment_encrypt_default, false);
    f("recovery_key_saved_path", c.recovery_key_saved_path, false);
    f("recovery_key_saved_at", c.recovery_key_saved_at, false);
    f("local_api_enabled", c.local_api_enabled, false);
    f("local_api_port", c.local_api_port, false);
    f("ssh_agent_enabled", c.ssh_agent_enabled, false);
    f("local_api_token", c.local_api_token, false);
    f("local_api_notes_token", c.local_api_notes_token, false);
    f("local_api_secrets_token", c.local_api_secrets_token, false);
    f("secret_access_mode", c.secret_access_mode, false);
    f("access_log_retention_months", c.access_log_retention_months, false);
    f("secret_read_rate_limit_per_minute", c.secret_read_rate_limit_per_minute, false);
    f("rotation_reminder_days", c.rotation_reminder_days, false);
    f("memory_episodic_retention_days", c.memory_episodic_retention_days, false);
    f("memory_semantic_retention_days", c.memory_semantic_retention_days, false);
    f("memory_procedural_retention_days", c.memory_procedural_retention_days, false);
    f("memory_rerank_model", c.memory_rerank_model, false);
    f("ollama_url", c.ollama_url, false);
    f("key_lock_minutes", c.key_lock_minutes, false);
    f("inbox_enabled", c.inbox_enabled, false);
    f("inbox_default_folder", c.inbox_default_folder, false);
    f("help_pages_version", c.help_pages_version, false);
    f("server_enabled", c.server_enabled, false);
    f("master_key_verify", c.master_key_verify, false);
    f("tour_version_seen", c.tour_version_seen, false);
    f("setup_version_seen", c.setup_version_seen, false);
    f("user_email", c.user_email, false);
    f("window_maximized", c.window_maximized, false);
    f("window_width", c.window_width, false);
    f("window_height", c.window_height, false);
    f("window_x", c.window_x, false);
    f("window_y", c.window_y, false);
}

using R = std::expected<void, std::string>;

// The message alone; the caller places it after the value.
template <class T>
R read_value(const json::Value& v, T& out) {
    auto r = json::read_as<T>(v);
    if (!r) return std::unexpected(std::move(r.error().message));
    out = std::move(*r);
    return {};
}
// Unlike the general reader, this one places a bad entry's error itself, at the end of that
// entry's value, because the caller knows only where the whole map ends. On failure `out` may be
// left partly filled; parse_config_json then discards the whole record.
R read_value(const json::Value& v, std::map<std::string, bool>& out) {
    if (v.kind() != json::Kind::Object) return std::unexpected(json::invalid_type(v, "a map").message);
    out.clear();
    for (const auto& [k, mv, key_end] : v.members()) {
        auto b = json::read_as<bool>(mv);
        if (!b) return std::unexpected(json::JsonError{std::move(b.error().message), mv.end()}.to_string());
        out[k] = *b;  // a repeated name keeps its last value
    }
    return {};
}
// JSON null empties the field. This overload must stay below the map one: the inner call finds
// only readers declared above it, and for an optional map it would otherwise pick the general
// template.
template <class T>
R read_value(const json::Value& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T t{};
    if (auto r = read_value(v, t); !r) return r;
    out = std::move(t);
    return {};
}

template <class T>
nlohmann::ordered_json to_json(const T& v) {
    return nlohmann::ordered_json(v);
}
// JSON has no form for NaN or infinity, so such a value is written as null.
nlohmann::ordered_json to_json(double v) {
    if (!std::isfinite(v)) return nullptr;
    return nlohmann::ordered_json(v);
}
nlohmann::ordered_json to_json(const std::map<std::string, bool>& m) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, b] : m) o[k] = b;
    return o;
}
// An empty optional is written as null, not left out, so each key appears in the output. As with
// read_value, the map and double overloads must be declared above this one to be chosen for the
// inner value.
template <class T>
nlohmann::ordered_json to_json(const std::optional<T>& v) {
    if (!v) return nullptr;
    return to_json(*v);
}

// The ordered JSON type keeps insertion order, so the keys come out in the order of visit_fields
// and not alphabetically.
nlohmann::ordered_json config_to_json(const VaultConfig& cfg) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    visit_fields(cfg, [&](const char* name, const auto& field, bool) { o[name] = to_json(field); });
    return o;
}

// Text for the debug log only. An absent map gives None, an empty one Some({}), and two entries
// give Some({"a": true, "b": false}), sorted by name as the map holds them.
std::string render_extensions(const std::optional<std::map<std::string, bool>>& m) {
    if (!m) return "None";
    std::string s = "Some({";
    bool first = true;
    for (const auto& [k, b] : *m) {
        s += fmt::format("{}\"{}\": {}", first ? "" : ", ", k, b);
        first = false;
    }
    return s + "})";
}

std::string config_path_text(const fs::path& p) {
    return p.string();
}

// A settings file that exists but cannot be used is kept under a name of its own before
// anything replaces it, so a damaged record can still be rescued by hand.
void keep_unusable_copy(const fs::path& cfg) {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link still counts as an existing
    // file and is set aside below.
    auto st = fs::symlink_status(cfg, ec);
    if (ec || !fs::exists(st)) return;
    auto text = base::read_file(cfg);
    // A record that reads, is valid UTF-8 and parses needs no copy, so calling this before each
    // write costs nothing but the check.
    if (text && base::utf8::is_valid(*text) && parse_config_json(*text)) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    fs::path keep;
    // The first free name is taken, so an earlier copy made in the same millisecond is not
    // overwritten. With ms = 5000 the suffixes tried are .unreadable-5000, then
    // .unreadable-5000-1, then .unreadable-5000-2.
    for (int n = 0; n < 1000; ++n) {
        keep = cfg;
        keep += n == 0 ? fmt::format(".unreadable-{}", ms) : fmt::format(".unreadable-{}-{}", ms, n);
        if (!fs::exists(fs::symlink_status(keep, ec))) break;
    }
    bool kept = false;
    if (text) {
        // Readable text is copied and the damaged file stays in place for the caller to replace.
        // In the other branch the file itself moves, so write_config then finds no current file
        // and leaves the backup as it was.
        kept = base::atomic_write(keep, std::string_view(*text)).has_value();
    } else {
        fs::rename(cfg, keep, ec);  // unreadable to us: move it aside rather than lose it
        kept = !ec;
    }
    if (kept)
        base::log::warn(kInitTarget, "[vault] config.json could not be used; kept a copy at {} before replacing it",
                        config_path_text(keep));
    else
        base::log::warn(kInitTarget, "[vault] config.json could not be used and no copy of it could be kept");
}

// The id of a vault whose record cannot be read is taken from the damaged text when it is
// still recognisable: a fresh id would change the sync group key and orphan keychain entries.
std::optional<std::string> salvage_vault_id(std::string_view text) {
    constexpr std::string_view key = "\"vault_id\"";
    // A match that fails the checks below does not end the search. The next one starts a byte
    // later, so an intact id further on is still found.
    for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        std::size_t i = at + key.size();
        auto ws = [&] {
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
        };
        ws();
        if (i >= text.size() || text[i] != ':') continue;
        ++i;
        ws();
        // The value needs 38 bytes: a quote, 36 characters and a quote. For text starting
        // `"vault_id": "`, the key takes bytes 0 to 9, the colon is at 10 and `i` stops at 12, so
        // the closing quote must be at 49 and the text at least 50 bytes long. The size test comes
        // first and keeps both index reads within the text.
        if (i + 38 > text.size() || text[i] != '"' || text[i + 37] != '"') continue;
        std::string_view id = text.substr(i + 1, 36);
        bool ok = true;
        for (std::size_t k = 0; k < 36; ++k) {
            char c = id[k];
            bool dash = k == 8 || k == 13 || k == 18 || k == 23;
            // Dashes must stand at 8, 13, 18 and 23, the 8-4-4-4-12 grouping of a UUID, with
            // lowercase hex digits elsewhere. An id with capital letters is not accepted.
            if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) ok = false;
        }
        if (ok) return std::string(id);
    }
    return std::nullopt;
}

}  // namespace

// Walks the members in file order and matches each against the field list. Names not on the list
// are ignored, so the next write drops them. Keys that are absent and not required keep their
// VaultConfig defaults. The first error ends the reading, and no partly filled record is returned.
std::expected<VaultConfig, std::string> parse_config_json(std::string_view text) {
    auto parsed = json::parse(text, json::kRecordFiles);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    const json::Value& doc = parsed->root();
    const auto at = [](std::string message, json::Position p) {
        return json::JsonError{std::move(message), p}.to_string();
    };
    if (doc.kind() != json::Kind::Object)
        return std::unexpected(at(json::invalid_type(doc, "struct VaultConfig").message, doc.end()));
    VaultConfig cfg;
    constexpr std::size_t kKeys = 51;
    bool seen[kKeys] = {};
    std::string err;
    for (std::size_t m = 0; m < doc.members().size() && err.empty(); ++m) {
        const auto& [name, v, key_end] = doc.members()[m];
        std::size_t idx = 0;
        visit_fields(cfg, [&](const char* key, auto& field, bool) {
            // The index must advance on this path too, or it would no longer match the field's
            // place in the list.
            if (!err.empty() || name != key) {
                ++idx;
                return;
            }
            if (seen[idx]) {
                // A repeated key is refused here, while a repeated name inside the
                // markdown_extensions map is accepted.
                err = at(fmt::format("duplicate field `{}`", key), key_end);
            } else {
                seen[idx] = true;
                // An error that already contains " at line " came with its own position from the
                // map reader and is passed on unchanged. The others get the end of this value as
                // their position.
                if (auto r = read_value(v, field); !r)
                    err = r.error().find(" at line ") != std::string::npos ? r.error() : at(r.error(), v.end());
            }
            ++idx;
        });
    }
    if (!err.empty()) return std::unexpected(err);
    std::size_t idx = 0;
    // This second pass in list order reports the first required key not seen, at the end of the
    // document. For `{}` that is vault_version.
    visit_fields(cfg, [&](const char* key, auto&, bool required) {
        if (err.empty() && required && !seen[idx]) err = at(fmt::format("missing field `{}`", key), doc.end());
        ++idx;
    });
    if (!err.empty()) return std::unexpected(err);
    return cfg;
}

std::string config_to_pretty_json(const VaultConfig& cfg) {
    return base::json::pretty(config_to_json(cfg));
}

std::string config_to_compact_json(const VaultConfig& cfg) {
    return base::json::compact(config_to_json(cfg));
}

fs::path config_path(const fs::path& vault_dir) {
    return vault_dir / ".securenotes" / "config.json";
}
fs::path config_backup_path(const fs::path& vault_dir) {
    return vault_dir / ".securenotes" / "config.json.bak";
}

// Falls through three stages, each tried only when the one before gave no usable record. When it
// ends in defaults it writes nothing, so the damaged files stay on disk until a later
// write_config.
VaultConfig read_config(const fs::path& vault_dir) {
    const fs::path cfg_path = config_path(vault_dir);
    const fs::path bak_path = config_backup_path(vault_dir);
    std::optional<std::string> main_text;
    auto text = base::read_file(cfg_path);
    std::error_code ec;
    // A folder that holds no vault (yet) has neither file: nothing is damaged.
    if (!text && text.error().is_not_found() && !fs::exists(bak_path, ec) && !ec) {
        base::log::debug(kInitTarget, "read_config: no config.json or backup \u2014 using defaults");
        return VaultConfig{};
    }
    // A failed read leaves `main_text` empty. Bytes that are not valid UTF-8 are still kept,
    // because the id search compares single bytes and can work on them.
    if (!text || !base::utf8::is_valid(*text)) {
        std::string why = text ? "stream did not contain valid UTF-8" : text.error().to_string();
        base::log::warn(kInitTarget, "Failed to read config.json ({}), trying backup", why);
        if (text) main_text = std::move(*text);
    } else {
        auto cfg = parse_config_json(*text);
        if (cfg) {
            base::log::debug(kInitTarget, "read_config: markdown_extensions = {}",
                             render_extensions(cfg->markdown_extensions));
            return std::move(*cfg);
        }
        base::log::warn(kInitTarget, "config.json is corrupted ({}), trying backup", cfg.error());
        main_text = std::move(*text);
    }
    std::optional<std::string> bak_raw;
    if (fs::exists(bak_path, ec)) {
        auto bak = base::read_file(bak_path);
        if (bak) {
            if (base::utf8::is_valid(*bak)) {
                if (auto cfg = parse_config_json(*bak)) {
                    base::log::warn(kInitTarget, "Recovered config from config.json.bak");
                    // The damaged main file must be set aside before the backup's text overwrites
                    // it. The result of that write is ignored: if it fails, the recovered settings
                    // are still returned and the next read goes through the backup again.
                    keep_unusable_copy(cfg_path);
                    (void)base::atomic_write(cfg_path, std::string_view(*bak));
                    return std::move(*cfg);
                }
            }
            bak_raw = std::move(*bak);
        }
    }
    base::log::error(kInitTarget, "Both config.json and backup corrupted \u2014 using defaults");
    VaultConfig def;
    // The main file's id is preferred, and the backup is searched only when the main text gave
    // none. If neither has one, vault_id stays empty until ensure_vault_id fills it.
    if (main_text) def.vault_id = salvage_vault_id(*main_text);
    if (!def.vault_id && bak_raw) def.vault_id = salvage_vault_id(*bak_raw);
    if (def.vault_id) base::log::warn(kInitTarget, "[vault] kept the vault id found in the unreadable settings");
    return def;
}

// The order matters: keep_unusable_copy and the backup both need the old main file, so they run
// before the new text replaces it. Their failures do not stop the write.
std::expected<void, VaultError> write_config(const fs::path& vault_dir, const VaultConfig& cfg) {
    const fs::path cfg_path = config_path(vault_dir);
    const fs::path bak_path = config_backup_path(vault_dir);
    base::log::debug(kInitTarget, "write_config: markdown_extensions = {}", render_extensions(cfg.markdown_extensions));
    keep_unusable_copy(cfg_path);
    if (auto current = base::read_file(cfg_path)) (void)base::atomic_write(bak_path, std::string_view(*current));
    std::string text;
    // Exceptions from building the JSON text are turned into a VaultError here, before the main
    // file is touched.
    try {
        text = config_to_pretty_json(cfg);
    } catch (const std::exception& e) {
        return std::unexpected(VaultError::json(e.what()));
    }
    NUVREL_CHECK_MAP(base::atomic_write(cfg_path, std::string_view(text)), VaultError::from_io);
    return {};
}

// Changes only the record in memory. The caller has to pass it to write_config, or the next read
// will lack the id and a different one will be made. If no UUID can be produced, vault_id stays
// empty.
std::expected<std::string, VaultError> ensure_vault_id(VaultConfig& cfg) {
    if (!cfg.vault_id) {
        auto id = base::random_uuid_v4();
        NUVREL_CHECK_MAP(id, VaultError::from_io);
        cfg.vault_id = std::move(*id);
    }
    return *cfg.vault_id;
}

}  // namespace nuvrel::vault
