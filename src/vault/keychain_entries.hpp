#pragma once
// Copies of a vault's keys in the OS keychain ("master-key.{vault id}", "group-key.{vault id}"),
// the older unscoped pair and its move, the device signing key, and the user-presence check.
// Every value is stored as standard padded Base64 of its bytes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "platform/keychain.hpp"
#include "platform/user_verifier.hpp"

namespace nuvrel::vault {

struct BiometricError {
    enum class Kind { NotAvailable, AuthFailed, Keychain, NoCredential, KeyMismatch, TooManyAttempts, InvalidMode };
    Kind kind = Kind::NotAvailable;
    std::string text;
    std::uint64_t seconds = 0;

    static BiometricError not_available() { return {Kind::NotAvailable, {}, 0}; }
    static BiometricError auth_failed(std::string t) { return {Kind::AuthFailed, std::move(t), 0}; }
    static BiometricError keychain(std::string t) { return {Kind::Keychain, std::move(t), 0}; }
    static BiometricError no_credential() { return {Kind::NoCredential, {}, 0}; }
    static BiometricError key_mismatch() { return {Kind::KeyMismatch, {}, 0}; }
    static BiometricError too_many_attempts(std::uint64_t s) { return {Kind::TooManyAttempts, {}, s}; }
    static BiometricError invalid_mode(std::string t) { return {Kind::InvalidMode, std::move(t), 0}; }

    std::string to_string() const;
};

inline constexpr std::string_view kMasterKeyEntryPrefix = "master-key.";
inline constexpr std::string_view kGroupKeyEntryPrefix = "group-key.";
inline constexpr std::string_view kDeviceKeyEntryPrefix = "device-key.";
inline constexpr std::string_view kLegacyMasterKeyEntry = "master-key";
inline constexpr std::string_view kLegacyGroupKeyEntry = "group-key";

using platform::Keychain;

std::expected<std::optional<base::SecretBytes>, BiometricError> read_keychain_entry(
    std::string_view name, Keychain& kc = platform::default_keychain());
std::expected<void, BiometricError> delete_keychain_entry(std::string_view name,
                                                          Keychain& kc = platform::default_keychain());

std::expected<void, BiometricError> write_master_key_entry(std::string_view vault_id, std::span<const std::uint8_t> key,
                                                           Keychain& kc = platform::default_keychain());
std::expected<void, BiometricError> write_group_key_entry(std::string_view vault_id, std::span<const std::uint8_t> key,
                                                          Keychain& kc = platform::default_keychain());
std::expected<bool, BiometricError> has_master_key_entry(std::string_view vault_id,
                                                         Keychain& kc = platform::default_keychain());
std::expected<std::optional<base::SecretBytes>, BiometricError> read_group_key_entry(
    std::string_view vault_id, Keychain& kc = platform::default_keychain());
std::expected<void, BiometricError> delete_master_key_entry(std::string_view vault_id,
                                                            Keychain& kc = platform::default_keychain());
std::expected<void, BiometricError> delete_group_key_entry(std::string_view vault_id,
                                                           Keychain& kc = platform::default_keychain());

// Writes the given keys under the new id and removes the old id's pair. False: nothing to move.
std::expected<bool, BiometricError> move_keychain_entries(const std::optional<std::string>& old_id,
                                                          std::string_view new_id,
                                                          std::span<const std::uint8_t> master_key,
                                                          std::span<const std::uint8_t> group_key,
                                                          Keychain& kc = platform::default_keychain());

struct LegacyMigration {
    std::string vault_id;
    std::optional<std::string> master_key_verify;
};
// Moves the older unscoped pair to this vault's entries when its verifier matches. Fails only
// when the settings cannot be read; every later problem is logged.
std::expected<LegacyMigration, BiometricError> migrate_legacy_biometric_keys(
    const std::filesystem::path& vault_dir, Keychain& kc = platform::default_keychain());

bool user_verification_available(platform::UserVerifier& v = platform::default_user_verifier());
std::expected<void, BiometricError> request_user_verification(
    std::string_view message, platform::UserVerifier& v = platform::default_user_verifier());

// What a device presents to the sync service; secrets are wiped when the last holder lets go.
struct DeviceCredentialsData {
    base::SecretString account_token;
    std::string device_id;
    std::optional<base::SecretBytes> device_key;  // PKCS#8 document
};
using DeviceCredentials = std::shared_ptr<const DeviceCredentialsData>;

// Device-key failures: plain messages ("device key: ...", "device key (keychain): ...").
struct DeviceKeyError {
    std::string message;
    const std::string& to_string() const noexcept { return message; }
};
struct NewDeviceKey {
    DeviceCredentials credentials;
    std::string public_key_b64;
};
// Always a fresh key; it replaces any stored one.
std::expected<NewDeviceKey, DeviceKeyError> ensure_device_key(std::string_view account_token,
                                                              std::string_view device_id,
                                                              Keychain& kc = platform::default_keychain());
std::expected<DeviceCredentials, DeviceKeyError> read_device_key(std::string_view account_token,
                                                                 std::string_view device_id,
                                                                 Keychain& kc = platform::default_keychain());
std::expected<std::optional<std::string>, DeviceKeyError> parse_device_key(const DeviceCredentialsData& creds);

}  // namespace nuvrel::vault
