#pragma once
// The devices of the account's sync group, listed and removed from the open vault's sync state,
// the account token and the device key; neither needs the engine or the group key, and neither
// changes anything on this device.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/secret.hpp"
#include "hosted/device_api.hpp"
#include "hosted/device_calls.hpp"
#include "platform/keychain.hpp"
#include "vault/keychain_entries.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::hosted {

// The signed client of the open vault's sync state: its server, this device's id and key (none
// when the keychain has no entry) and the account token. "sync not configured" without an open
// vault or a sync.json; "no account token" when the vault holds none.
std::expected<DeviceApiClient, SyncError> open_vault_device_client(
    vault::VaultState& vault, platform::Keychain& keychain = platform::default_keychain());

// The vault's sealed account token, none when it holds none; a failed read as a sync error.
std::expected<std::optional<base::SecretString>, SyncError> read_sync_account_token(
    const std::filesystem::path& vault_dir, std::span<const std::uint8_t> master_key);
// Seals the token into the vault, replacing the one it held.
std::expected<void, SyncError> write_sync_account_token(const std::filesystem::path& vault_dir,
                                                        std::span<const std::uint8_t> master_key,
                                                        std::string_view token);

// This device registered with the service. Under a new id its key goes into the keychain first
// and is removed again when the registration fails. Under `linked`, the id the account link
// gave this device, it keeps that id and its key, so the account knows it once.
struct NewSyncDevice {
    std::string device_id;
    vault::DeviceCredentials credentials;
    Registration registration;
};
std::expected<NewSyncDevice, SyncError> register_new_sync_device(
    std::string_view account_token, std::string_view server_url, std::string_view vault_id,
    const std::optional<std::string>& linked = std::nullopt);

// The key a verify signs with: the one the keychain holds, a new one when it holds none.
struct VerifyingKey {
    vault::DeviceCredentials credentials;
    std::optional<std::string> public_key;
};
std::expected<VerifyingKey, SyncError> verifying_device_key(std::string_view account_token, std::string_view device_id);

std::expected<std::vector<SyncDeviceInfo>, SyncError> list_sync_devices(const DeviceApiClient& client);
std::expected<void, SyncError> remove_sync_device(const DeviceApiClient& client, std::string_view device_id);

// The "devices" member of a list reply (a reply that is no object, or lacks it, counts as null).
std::expected<std::vector<SyncDeviceInfo>, base::json::JsonError> read_device_list(const base::json::Value& reply);

// The command's reply: one object per device, keys in their order.
std::string devices_json(const std::vector<SyncDeviceInfo>& devices);

// The id as one path segment: bytes a segment cannot hold as they are become "%XX", and "." and
// ".." are encoded whole, so that no id moves the request to another path.
std::string device_path_segment(std::string_view id);

}  // namespace nuvrel::hosted
