#pragma once
// Local-API tokens kept in the keychain ("api-token.{slot}.{vault id}") and the move of the
// settings' old tokens (and their keychain copies) into named clients of the registry.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "base/secret.hpp"
#include "platform/keychain.hpp"

namespace nuvrel::vault {

struct VaultConfig;

enum class KeychainTokenSlot { Notes, Secrets, Legacy, Cli };

std::string_view slot_text(KeychainTokenSlot s) noexcept;      // "notes", ...
std::string_view slot_log_name(KeychainTokenSlot s) noexcept;  // "Notes", ...

// The entry name of a slot; keychain errors are the store's text.
std::string keychain_api_token_entry(std::string_view vault_id, KeychainTokenSlot slot);
std::expected<std::optional<base::SecretString>, std::string> read_cli_token(
    std::string_view vault_id, KeychainTokenSlot slot, platform::Keychain& kc = platform::default_keychain());
std::expected<void, std::string> delete_cli_token(std::string_view vault_id, KeychainTokenSlot slot,
                                                  platform::Keychain& kc = platform::default_keychain());

// Also takes the keychain copies into account when the settings name a vault id; the keychain
// entries of migrated tokens are removed afterwards. The record never keeps the three tokens.
std::expected<std::size_t, base::IoError> migrate_legacy_api_tokens(const std::filesystem::path& vault_dir,
                                                                    VaultConfig& cfg, platform::Keychain& kc);

}  // namespace nuvrel::vault
