/*
 * Reads, checks and saves a vault's settings, classifies folders that might hold a vault, and
 * encrypts or decrypts single values with the open vault's key. A save runs in a fixed order under
 * the vault path's lock: merge the incoming record with the stored one, validate the merged
 * result, store the account token if one was given, then write the config. Functions that need an
 * open vault take its folder or key from the shared state and return an error if it is missing.
 * The folder checks work from a path text alone.
 */
#include "vault/settings.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/expected.hpp"
#include "platform/paths.hpp"
#include "vault/account_token.hpp"
#include "vault/folders.hpp"
#include "vault/help_pages.hpp"
#include "vault/init.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::vault {
namespace fs = std::filesystem;
namespace {

VaultError no_vault() {
    return VaultError::not_found("no vault open");
}

bool is_unicode_space_only(std::string_view s) {
    // ASCII and the common Unicode spaces; anything else makes the text non-blank.
    std::size_t i = 0;
    // Empty text never enters the loop and counts as blank, so callers need no separate test for
    // it.
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
            ++i;
            continue;
        }
        static constexpr std::string_view spaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
        bool matched = false;
        // Near the end of the text the substring comes out shorter and cannot match, so a cut-off
        // sequence makes the text non-blank.
        for (auto sp : spaces)
            if (s.substr(i, sp.size()) == sp) {
                i += sp.size();
                matched = true;
                break;
            }
        // These characters share their first two bytes and differ only in the third, so a range
        // test replaces listing them. The size check guards the read of that third byte.
        if (!matched && s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() &&
            static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
            i += 3;
            matched = true;
        }
        if (!matched) return false;
    }
    return true;
}

// A link whose target is gone counts as absent. Passing an error code keeps a failed lookup from
// throwing.
bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

}  // namespace

// Returns the message for the first rule broken, or nothing when the record passes, so a caller
// learns of one problem at a time.
std::optional<std::string> validate_vault_config(const VaultConfig& c) {
    const std::pair<const char*, std::uint32_t> retention[] = {
        {"memory_episodic_retention_days", c.memory_episodic_retention_days},
        {"memory_semantic_retention_days", c.memory_semantic_retention_days},
        {"memory_procedural_retention_days", c.memory_procedural_retention_days},
    };
    for (auto [name, v] : retention)
        if (v > 3650) return fmt::format("{} must be 0 (keep) or at most 3650, got {}", name, v);
    if (c.attachment_size_limit_mb < 1 || c.attachment_size_limit_mb > 25)
        return fmt::format("attachment_size_limit_mb must be 1\u2013{}, got {}", 25, c.attachment_size_limit_mb);
    if (c.trash_retention_days < 7 || c.trash_retention_days > 90)
        return fmt::format("trash_retention_days must be {}\u2013{}, got {}", 7, 90, c.trash_retention_days);
    if (c.secret_read_rate_limit_per_minute < 1 || c.secret_read_rate_limit_per_minute > 600)
        return fmt::format("secret_read_rate_limit_per_minute must be 1\u2013600, got {}",
                           c.secret_read_rate_limit_per_minute);
    if (c.rotation_reminder_days > 3650)
        return fmt::format("rotation_reminder_days must be 0\u20133650, got {}", c.rotation_reminder_days);
    if (c.access_log_retention_months < 1 || c.access_log_retention_months > 120)
        return fmt::format("access_log_retention_months must be 1\u2013120, got {}", c.access_log_retention_months);
    if (c.auto_lock_minutes > 1440)
        return fmt::format("auto_lock_minutes must be 0 (disabled) or 1\u20131440, got {}", c.auto_lock_minutes);
    if (c.biometric_mode != "disabled" && c.biometric_mode != "reauth" && c.biometric_mode != "primary")
        return fmt::format("biometric_mode must be disabled, reauth, or primary, got '{}'", c.biometric_mode);
    if (!c.sync_backend.empty() && c.sync_backend != "local_git" && c.sync_backend != "hosted" &&
        c.sync_backend != "gdrive")
        return fmt::format("sync_backend must be local_git, hosted, gdrive, or empty, got '{}'", c.sync_backend);
    if (c.editor_font_size != 0 && (c.editor_font_size < 8 || c.editor_font_size > 72))
        return fmt::format("editor_font_size must be 0 (default) or 8\u201372, got {}", c.editor_font_size);
    // Written as a negated range so that NaN is refused: its comparisons are false, which the
    // negation turns into a failure. Testing for below 0.8 or above 1.4 would let it through.
    if (!(c.ui_scale >= 0.8 && c.ui_scale <= 1.4))
        return fmt::format("ui_scale must be 0.8\u20131.4, got {}", plain_decimal(c.ui_scale));
    if (c.secret_access_mode && *c.secret_access_mode != "auto" && *c.secret_access_mode != "approve")
        return fmt::format("secret_access_mode must be auto or approve, got '{}'", *c.secret_access_mode);
    // Zero is exempt from the comparison. With an auto-lock of 15, a key lock of 10 is refused
    // while 15 and 0 pass.
    if (c.key_lock_minutes != 0 && c.key_lock_minutes < c.auto_lock_minutes)
        return fmt::format("key_lock_minutes ({}) must be >= auto_lock_minutes ({})", c.key_lock_minutes,
                           c.auto_lock_minutes);
    if (c.local_api_port != 0 && c.local_api_port < 1024)
        return fmt::format("local_api_port must be 1024\u201365535, got {}", c.local_api_port);
    return std::nullopt;
}

VaultConfig config_for_save(const VaultConfig& incoming, const VaultConfig& stored) {
    // Starts from the incoming record, so a field added to the config can be changed by a save
    // unless it is also restored below. The restored ones are kept by the program itself: a caller
    // sending an old or blank copy cannot erase the vault id, the tokens or the verifier that
    // recovery compares keys with.
    VaultConfig out = incoming;
    out.vault_version = stored.vault_version;
    out.vault_id = stored.vault_id;
    out.biometric_mode = stored.biometric_mode;
    out.recovery_key_saved_path = stored.recovery_key_saved_path;
    out.recovery_key_saved_at = stored.recovery_key_saved_at;
    out.local_api_token = stored.local_api_token;
    out.local_api_notes_token = stored.local_api_notes_token;
    out.local_api_secrets_token = stored.local_api_secrets_token;
    out.help_pages_version = stored.help_pages_version;
    out.master_key_verify = stored.master_key_verify;
    return out;
}

std::expected<std::string, VaultError> get_vault_config(VaultState& state) {
    // There are two layers of result: the outer optional is empty when the callback could not be
    // run under the lock, and the inner value is the callback's own answer or error.
    std::optional<std::expected<std::string, VaultError>> out =
        state.vault_path.with([](std::optional<fs::path>& dir) -> std::expected<std::string, VaultError> {
            if (!dir) return std::unexpected(no_vault());
            return config_to_compact_json(read_config(*dir));
        });
    if (!out) return std::unexpected(VaultError::lock());
    return std::move(*out);
}

std::expected<void, VaultError> set_vault_config(VaultState& state, const VaultConfig& incoming,
                                                 const base::SecretString* account_token) {
    // The folder lock is held across read, check and write, so two saves never interleave.
    auto out = state.vault_path.with([&](std::optional<fs::path>& dir) -> std::expected<void, VaultError> {
        if (!dir) return std::unexpected(no_vault());
        // The merge comes before validation, so the check covers exactly the record to be written,
        // including the values taken from the stored one.
        VaultConfig next = config_for_save(incoming, read_config(*dir));
        if (auto bad = validate_vault_config(next)) return std::unexpected(VaultError::invalid_config(*bad));
        // A null pointer leaves the stored token as it is. The token is written before the config,
        // so if it is refused the settings file stays untouched.
        if (account_token) {
            auto key = state.get_master_key();
            if (!key) return std::unexpected(VaultError::invalid_config("account_token needs the vault unlocked"));
            if (auto w = write_account_token(*dir, *key, account_token->view()); !w) {
                // I/O failures keep their own error kind; the other token errors are passed on as
                // text within a config error.
                if (w.error().kind == AccountTokenError::Kind::Io)
                    return std::unexpected(VaultError::from_io(w.error().io));
                return std::unexpected(VaultError::invalid_config("account_token not stored: " + w.error().text));
            }
        }
        return write_config(*dir, next);
    });
    if (!out) return std::unexpected(VaultError::lock());
    return *out;
}

std::expected<std::string, VaultError> reset_to_defaults(VaultState& state) {
    auto dir = state.get_vault_path();
    if (!dir) return std::unexpected(no_vault());
    // Starts from the stored record, so settings not named below, such as the sync backend and the
    // retention times, keep their values.
    VaultConfig cfg = read_config(*dir);
    cfg.theme = "dark";
    cfg.editor_font_family = "JetBrains Mono";
    cfg.editor_font_size = 14;
    cfg.auto_save_delay_ms = 5000;
    cfg.clipboard_clear_seconds = 30;
    cfg.secret_auto_hide_seconds = 30;
    cfg.auto_lock_minutes = 15;
    // A key lock shorter than that auto-lock would leave a record that no later save passes: it
    // goes back to its default, following the auto-lock.
    if (cfg.key_lock_minutes < cfg.auto_lock_minutes) cfg.key_lock_minutes = 0;
    cfg.ui_scale = 1.0;
    cfg.encrypted_page_display = "blur";
    cfg.markdown_extensions.reset();
    // Cleared and written to disk before the refresh below, so that the refresh finds no recorded
    // version of the help pages.
    cfg.help_pages_version.reset();
    NUVREL_CHECK(write_config(*dir, cfg));
    for (std::string_view f : kDefaultFolders) {
        std::error_code ec;
        fs::path p = *dir / std::string(f);
        // Looks at the entry itself instead of following it, so a link in a default folder's place
        // counts as present and is left alone, even if its target is missing.
        if (!fs::exists(fs::symlink_status(p, ec))) fs::create_directories(p, ec);
    }
    refresh_help_pages(*dir, state.clock());
    return R"({"ok":true,"message":"Settings reset to defaults. Help pages refreshed. Missing folders created."})";
}

std::string default_vault_dir() {
    // Tries the documents folder, then the home folder. The last resort keeps a literal "~", which
    // inspect_vault_dir expands.
    if (auto docs = platform::documents_dir()) return (*docs / "Nuvrel").string();
    if (auto home = platform::home_dir()) return (*home / "Nuvrel").string();
    return "~/Nuvrel";
}

bool vault_exists_at(std::string_view path) {
    if (is_unicode_space_only(path)) return false;
    return check_vault_dir(fs::path(path)).has_value();
}

std::string inspect_vault_dir(std::string_view path) {
    if (is_unicode_space_only(path)) return "empty";
    const fs::path dir = expand_tilde(path);
    // The order of the tests decides the answer. A key file means "vault" whatever else is there;
    // a `.securenotes` with entries but no key file is "damaged". An empty `.securenotes` passes
    // both tests and is then met as an ordinary entry in the listing, giving "not_empty".
    if (exists_following_links(dir / ".securenotes" / "vault.key")) return "vault";
    if (exists_following_links(dir / ".securenotes") && folder_has_entries(dir / ".securenotes")) return "damaged";
    if (!exists_following_links(dir)) return "empty";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A path that exists but cannot be listed, such as a regular file, is reported as occupied
    // rather than free.
    if (ec) return "not_empty";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        // macOS creates these files by itself, so a folder holding nothing else still counts as
        // empty.
        if (name == ".DS_Store" || name == ".localized") continue;
        return "not_empty";
    }
    return "empty";
}

std::expected<std::string, crypto::CryptoError> encrypt_block(VaultState& state, std::string_view plaintext) {
    // Recorded before the key is looked up, so a call that finds the vault locked counts as
    // activity too.
    state.record_activity(*state.last_activity);
    auto key = state.get_master_key();
    if (!key) return std::unexpected(crypto::CryptoError::encryption("vault is locked"));
    return crypto::encrypt_to_base64(*key, plaintext);
}

std::expected<base::SecretString, crypto::CryptoError> decrypt_block(VaultState& state, std::string_view encoded) {
    state.record_activity(*state.last_activity);
    auto key = state.get_master_key();
    // Uses the same error as encrypt_block, so callers see one "vault is locked" answer in both
    // directions. The plaintext goes back as a secret string, whereas the encrypted text above is
    // an ordinary one.
    if (!key) return std::unexpected(crypto::CryptoError::encryption("vault is locked"));
    return crypto::decrypt_value(*key, encoded);
}

}  // namespace nuvrel::vault
