#pragma once
// The recovery key: proving a key belongs to the vault, re-wrapping `vault.key` under a new
// password with it, the suggested file name and the saved key file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "vault/unlock.hpp"
#include "vault/vault_error.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::vault {

// Success when the key opens a sample of the vault's stored values (secret-block and whole-page
// values, sealed attachments, encrypted records), or when the vault holds none.
std::expected<void, VaultError> probe_recovery_key(const std::filesystem::path& vault_dir,
                                                   std::span<const std::uint8_t> key);

// Replies the recovery key text (canonical Base64 of the master key). Uses the services' search,
// history and sync hooks only.
std::expected<base::SecretString, VaultError> recover_with_key(VaultState& vault, base::SecretString recovery_key,
                                                               base::SecretString new_password,
                                                               std::string_view vault_dir_text,
                                                               UnlockServices& services);

// Today's local date as "7 March 2025".
std::string local_date_text();
std::filesystem::path normalize_path_lexically(const std::filesystem::path& p);

std::string recovery_key_filename(std::string_view vault_dir_text);
// The file's text, line by line as the user keeps it.
std::string recovery_key_file_text(std::string_view vault_display, std::string_view date, std::string_view key);
std::expected<std::string, VaultError> save_recovery_key(std::string_view recovery_key, std::string_view file_path,
                                                         std::string_view vault_dir_text);

}  // namespace nuvrel::vault
