#pragma once
// The two restore keys and the device's own signing identity, both looked after each time an
// engine is built. The vault carries its master key wrapped under the group key in
// ".nuvrel/master-key.wrapped" (committed, so every bundle takes it to the account); the
// service keeps the group key wrapped under the master key.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "hosted/device_api.hpp"
#include "platform/keychain.hpp"
#include "sync/sync_state.hpp"

namespace nuvrel::history {
class GitState;
}

namespace nuvrel::hosted {

inline constexpr std::string_view kRestoreKeyFile = ".nuvrel/master-key.wrapped";
inline constexpr std::string_view kRestoreKeyTitle = "Restore key";

std::filesystem::path vault_restore_key_path(const std::filesystem::path& vault);

// The file's bytes; none when there is no file.
std::expected<std::optional<std::vector<std::uint8_t>>, SyncError> read_vault_restore_key(
    const std::filesystem::path& vault);

// Whether a restore-key file's bytes hold this master key under this group key: the header,
// the nonce and the sealed key with its tag. Anything else (short, another header, another key,
// a failed opening) is false.
bool restore_key_holds(std::span<const std::uint8_t> file, std::span<const std::uint8_t> master_key,
                       std::span<const std::uint8_t> group_key);

// True when the file was written and committed; false when it already held this master key
// under this group key. The commit runs under the history's commit lock.
std::expected<bool, SyncError> write_vault_restore_key(const std::filesystem::path& vault,
                                                       std::span<const std::uint8_t> master_key,
                                                       std::span<const std::uint8_t> group_key, history::GitState& git);

// Sends the group key wrapped under the master key, unless the state says this group key's
// was sent already; records the key's verifier in the state and in sync.json afterwards.
std::expected<void, SyncError> publish_restore_key(const DeviceApiClient& client,
                                                   std::span<const std::uint8_t> master_key,
                                                   std::span<const std::uint8_t> group_key,
                                                   const std::filesystem::path& vault, sync::SyncStateV2& state);

// The device's credentials; a device without its own signing key gets one and registers it
// again. A registration that does not complete leaves no new key in the keychain.
std::expected<DeviceCredentials, SyncError> ensure_device_identity(
    std::string_view account_token, std::string_view device_id, std::string_view server_url,
    const std::filesystem::path& vault, platform::Keychain& keychain = platform::default_keychain());

}  // namespace nuvrel::hosted
