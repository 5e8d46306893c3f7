/*
 * Turns recovery keys, passwords and wrapped key files into the keys a restore needs, and writes
 * the result into the vault. A recovery key is decoded first and then opens the account's restore
 * key, which yields the group key; that in turn opens the vault's restore key file, which yields
 * the master key. The master key is then sealed under a password and its verifier recorded in the
 * config. The settings helpers work on the same config file, and the last call tells the service
 * of a new password.
 */
#include "hosted/restore.hpp"

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "crypto/key_files.hpp"
#include "crypto/sealed.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::hosted {

namespace fs = std::filesystem;

// Accepts 1 to 64 ASCII letters, digits and hyphens. A 36-character UUID passes, while "a/b",
// "..", and an id with an accented letter are refused. The ranges are spelled out so that the
// locale has no say.
bool valid_vault_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::expected<base::SecretBytes, SyncError> decode_recovery_key(std::string_view text) {
    // Trimmed first, so a line break picked up when pasting does not spoil the decoding.
    auto key = base::base64_decode_secret(base::utf8::trim(text));
    if (!key) return std::unexpected(SyncError::other("the recovery key is not valid base64"));
    // The length is checked here to give a precise message: 32 characters of unpadded base64 text
    // carry 24 bytes, and the user reads "got 24".
    if (key->size() != crypto::kMasterKeyLen)
        return std::unexpected(
            SyncError::other("the recovery key must decode to 32 bytes, got " + std::to_string(key->size())));
    return std::move(*key);
}

std::expected<base::SecretBytes, SyncError> open_account_restore_key(std::string_view restore_key_b64,
                                                                     std::span<const std::uint8_t> recovery_key) {
    auto wrapped = base::base64_decode(base::utf8::trim(restore_key_b64));
    if (!wrapped) return std::unexpected(SyncError::other("the server's restore key is not valid base64"));
    // A missing header, a short key and a failed opening are one case to the user: the two
    // keys do not belong together.
    auto group = crypto::open_wrapped_key(recovery_key, *wrapped);
    if (!group)
        return std::unexpected(SyncError::other(
            "the recovery key does not open this account's restore key; check the key, or the vault may have "
            "published it under a different master key"));
    return std::move(*group);
}

std::expected<base::SecretBytes, std::string> open_vault_restore_key(std::span<const std::uint8_t> file,
                                                                     std::span<const std::uint8_t> group_key) {
    // The reverse direction of the account's restore key: here the group key opens the file and
    // the master key comes out.
    auto master = crypto::open_wrapped_key(group_key, file);
    if (!master) return std::unexpected(master.error().to_string());
    return std::move(*master);
}

std::expected<void, SyncError> install_restored_master_key(const fs::path& vault,
                                                           std::span<const std::uint8_t> master_key,
                                                           std::string_view password) {
    // The key file goes first: if it cannot be written, the config keeps its old verifier. The
    // config is then read and written back whole, so that the verifier is the one field changed.
    if (auto w = crypto::write_vault_key_file(password, master_key, vault / ".securenotes" / "vault.key"); !w)
        return std::unexpected(SyncError::other("write vault.key: " + w.error().to_string()));
    vault::VaultConfig cfg = vault::read_config(vault);
    cfg.master_key_verify = crypto::vault_key_verifier(master_key);
    if (auto w = vault::write_config(vault, cfg); !w)
        return std::unexpected(SyncError::other("write config: " + w.error().to_string()));
    return {};
}

std::expected<base::SecretBytes, SyncError> derive_group_key(std::string_view password, std::string_view vault_id) {
    auto key = crypto::derive_sync_group_key(password, vault_id);
    if (!key) return std::unexpected(SyncError::other("derive group key: " + key.error().to_string()));
    return std::move(*key);
}

PasswordCheck check_master_password(const fs::path& vault, std::string_view password,
                                    std::span<const std::uint8_t> master_key) {
    auto held = crypto::read_vault_key_file(password, vault / ".securenotes" / "vault.key");
    // A missing or damaged file also ends as Wrong, since each failure to open it is treated
    // alike. OtherKey means the password did open the file but a different master key was inside.
    if (!held) return PasswordCheck::Wrong;
    return crypto::bytes_equal_constant_time(*held, master_key) ? PasswordCheck::Matches : PasswordCheck::OtherKey;
}

std::expected<void, SettingsEditError> edit_vault_settings(const fs::path& vault,
                                                           std::span<const SettingValue> values) {
    using Stage = SettingsEditError::Stage;
    const fs::path file = vault::config_path(vault);
    auto text = base::read_file(file);
    if (!text) return std::unexpected(SettingsEditError{Stage::Read, text.error().to_string()});
    // The ordered variant keeps the members in the file's order, so an edit does not reshuffle the
    // user's settings.
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(SettingsEditError{Stage::Parse, e.what()});
    }
    if (!doc.is_object())
        return std::unexpected(SettingsEditError{
            Stage::Parse,
            std::string("the settings are a JSON ") + doc.type_name() + ", not an object; they were left as they are"});
    // Dropped on each edit, present or not. It happens before the new values are set, so a value
    // given under this key would still be written.
    doc.erase("account_token");
    // Values are applied in order: with the same key twice the later one wins. Members not named
    // here stay as they were.
    for (const auto& v : values) std::visit([&](const auto& x) { doc[v.key] = x; }, v.value);
    std::string out;
    try {
        // Serialising throws on a string that is not valid UTF-8. As the text is complete before
        // the write begins, the file is untouched in that case.
        out = doc.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(SettingsEditError{Stage::Serialize, e.what()});
    }
    if (auto w = base::atomic_write(file, std::string_view(out)); !w)
        return std::unexpected(SettingsEditError{Stage::Write, w.error().to_string()});
    return {};
}

// An unreadable file, broken JSON, a missing key and a value that is no string all give none, so a
// caller cannot tell them apart.
std::optional<std::string> settings_string(const fs::path& vault, std::string_view key) {
    auto text = base::read_file(vault::config_path(vault));
    if (!text) return std::nullopt;
    try {
        const auto doc = nlohmann::json::parse(*text);
        if (!doc.is_object()) return std::nullopt;
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::expected<void, SyncError> send_password_changed(const DeviceApiClient& client) {
    constexpr std::string_view kBody = "{}";
    auto reply = send_signed(client, {.method = "POST",
                                      .path = "/api/v2/sync/password-changed",
                                      .body = base::as_bytes(kBody),
                                      .content_type = "application/json"});
    // A request that got no reply ends here with its own error; a reply with a refusing status is
    // turned into an error from its status and body below.
    NUVREL_CHECK(reply);
    if (!is_success(reply->status)) return std::unexpected(device_reply_error(reply->status, reply->body));
    return {};
}

}  // namespace nuvrel::hosted
