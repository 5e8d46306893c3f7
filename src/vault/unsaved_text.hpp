#pragma once
// Text the window could not save as it ended (its key locked, or a newer file under it), kept
// sealed in a folder of the user's application data until the vault's next unlock, in any run.
// One file per vault folder; a later keeping replaces it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/secret.hpp"
#include "crypto/text_seal.hpp"
#include "vault/vault_error.hpp"

namespace nuvrel::vault {

std::expected<void, VaultError> keep_unsaved_text(const std::filesystem::path& dir,
                                                  const std::filesystem::path& vault_dir, const crypto::SealingKey& key,
                                                  std::string_view text);

// The vault folder's kept text, its file removed once opened. None when nothing is kept; a file
// the key does not open is left where it is, and none is answered.
std::expected<std::optional<base::SecretString>, VaultError> take_unsaved_text(
    const std::filesystem::path& dir, const std::filesystem::path& vault_dir, std::span<const std::uint8_t> master_key);

}  // namespace nuvrel::vault
