#pragma once
// The pieces a restore onto a new device is made of, apart from the commands that run them:
// the account's vault id check, opening the two restore keys, making a master key from the
// account the key of a fresh vault, and the atomic edit of the settings file.
// Also the password-change notice.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/secret.hpp"
#include "hosted/device_api.hpp"

namespace nuvrel::hosted {

inline constexpr std::string_view kInvalidVaultId = "the account sent an invalid vault id";

// The id names keychain entries and salts the group key: 1 to 64 ASCII letters, digits or "-".
bool valid_vault_id(std::string_view id) noexcept;

// The recovery key as the user holds it: surrounding white space dropped, standard padded
// base64 of 32 bytes.
std::expected<base::SecretBytes, SyncError> decode_recovery_key(std::string_view text);

// The group key from the account's restore key (base64 text), which the recovery key opens.
std::expected<base::SecretBytes, SyncError> open_account_restore_key(std::string_view restore_key_b64,
                                                                     std::span<const std::uint8_t> recovery_key);

// The master key from the vault's own restore-key file, which the group key opens; the error
// is the display text of the key error.
std::expected<base::SecretBytes, std::string> open_vault_restore_key(std::span<const std::uint8_t> file,
                                                                     std::span<const std::uint8_t> group_key);

// The vault key file rewritten for `master_key` under `password`, and its verifier recorded
// in the settings.
std::expected<void, SyncError> install_restored_master_key(const std::filesystem::path& vault,
                                                           std::span<const std::uint8_t> master_key,
                                                           std::string_view password);

// The group key of a password and vault id, as every device of the account derives it.
std::expected<base::SecretBytes, SyncError> derive_group_key(std::string_view password, std::string_view vault_id);

// What the vault key file says of a password: it opens to the key in memory, it does not open
// (or there is no readable file), or it opens to another key.
enum class PasswordCheck { Matches, Wrong, OtherKey };
PasswordCheck check_master_password(const std::filesystem::path& vault, std::string_view password,
                                    std::span<const std::uint8_t> master_key);

struct SettingValue {
    std::string key;
    std::variant<bool, std::string> value;
};

struct SettingsEditError {
    enum class Stage { Read, Parse, Serialize, Write };
    Stage stage = Stage::Read;
    std::string text;
};

// Replaces or appends the given keys in config.json, every other key kept in its place, and
// replaces the file atomically (no backup copy). A clear `account_token` is dropped: the token
// lives sealed beside it. A document that is not an object is left as it is (Parse).
std::expected<void, SettingsEditError> edit_vault_settings(const std::filesystem::path& vault,
                                                           std::span<const SettingValue> values);

// The string under `key` in config.json as it stands; none when the file is unreadable, not an
// object, or holds no string there.
std::optional<std::string> settings_string(const std::filesystem::path& vault, std::string_view key);

// Tells the service that the password changed, so that its other devices re-authenticate.
std::expected<void, SyncError> send_password_changed(const DeviceApiClient& client);

}  // namespace nuvrel::hosted
