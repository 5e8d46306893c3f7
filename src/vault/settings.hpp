#pragma once
// Bodies of the settings commands and the vault folder and value commands.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "crypto/value_cipher.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_error.hpp"

namespace nuvrel::vault {

class VaultState;

// The first rule the record breaks, in checking order; nothing when it passes.
std::optional<std::string> validate_vault_config(const VaultConfig& cfg);
// The incoming record with the keys the front end may not change taken from the stored one.
VaultConfig config_for_save(const VaultConfig& incoming, const VaultConfig& stored);

// Compact JSON of the open vault's record.
std::expected<std::string, VaultError> get_vault_config(VaultState& state);
// An account token that comes with the record is sealed beside it (account_token.hpp), never
// written into the settings file; without one the stored token stays as it is.
std::expected<void, VaultError> set_vault_config(VaultState& state, const VaultConfig& incoming,
                                                 const base::SecretString* account_token = nullptr);
// Answers the reply object's JSON text.
std::expected<std::string, VaultError> reset_to_defaults(VaultState& state);

std::string default_vault_dir();
bool vault_exists_at(std::string_view path);
// "empty", "vault", "damaged" or "not_empty".
std::string inspect_vault_dir(std::string_view path);

std::expected<std::string, crypto::CryptoError> encrypt_block(VaultState& state, std::string_view plaintext);
std::expected<base::SecretString, crypto::CryptoError> decrypt_block(VaultState& state, std::string_view encoded);

}  // namespace nuvrel::vault
