#pragma once
// Password-derived keys, the vault master key, the vault key file, the key verifier,
// the recovery re-wrap and the sync group key.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "crypto/value_cipher.hpp"

namespace nuvrel::crypto {

inline constexpr std::size_t kMasterKeyLen = 32;
inline constexpr std::size_t kSaltLen = 16;
inline constexpr std::uint8_t kVaultKeyVersion = 1;
inline constexpr std::size_t kVaultKeyFileLen = 77;  // version, salt, nonce, 32-byte key, tag
inline constexpr std::string_view kRecoveryBackupSuffix = ".recovery.bak";

// Argon2id, version 0x13, 65536 KiB, 3 passes, 4 lanes, 32-byte output. The same for every use.
inline constexpr std::uint32_t kArgonMemoryKiB = 65536;
inline constexpr std::uint32_t kArgonPasses = 3;
inline constexpr std::uint32_t kArgonLanes = 4;

std::expected<base::SecretBytes, CryptoError> derive_key(std::span<const std::uint8_t> password,
                                                         std::span<const std::uint8_t> salt);
inline std::expected<base::SecretBytes, CryptoError> derive_key(std::string_view password,
                                                                std::span<const std::uint8_t> salt) {
    return derive_key(base::as_bytes(password), salt);
}

// 32 bytes from the system random source.
std::expected<base::SecretBytes, CryptoError> generate_master_key();

bool bytes_equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// The 77-byte key file content for `master_key` under `password` (fresh salt and nonce).
std::expected<std::vector<std::uint8_t>, CryptoError> seal_vault_key(std::string_view password,
                                                                     std::span<const std::uint8_t> master_key);
// Opens key file content already in memory.
std::expected<base::SecretBytes, CryptoError> open_vault_key(std::string_view password,
                                                             std::span<const std::uint8_t> file_bytes);
// The two halves of open_vault_key: the checks of length and version, giving the salt the
// password is derived with, and the opening under that derived key.
std::expected<std::span<const std::uint8_t>, CryptoError> vault_key_salt(std::span<const std::uint8_t> file_bytes);
std::expected<base::SecretBytes, CryptoError> open_vault_key_with(std::span<const std::uint8_t> kek,
                                                                  std::span<const std::uint8_t> file_bytes);

std::expected<void, CryptoError> write_vault_key_file(std::string_view password,
                                                      std::span<const std::uint8_t> master_key,
                                                      const std::filesystem::path& path);
std::expected<base::SecretBytes, CryptoError> read_vault_key_file(std::string_view password,
                                                                  const std::filesystem::path& path);
// Makes a new master key, writes it under `password` and returns it.
std::expected<base::SecretBytes, CryptoError> create_vault_key_file(std::string_view password,
                                                                    const std::filesystem::path& path);

// 64 lower-case hex digits identifying a master key (stored in the settings).
std::string vault_key_verifier(std::span<const std::uint8_t> key);

// Re-wraps the master key given as recovery text (Base64) under `new_password`.
// Without an expected verifier the current key file is first backed up once beside itself.
std::expected<base::SecretBytes, CryptoError> recover_vault_key(std::string_view recovery_text,
                                                                std::string_view new_password,
                                                                const std::filesystem::path& path,
                                                                std::optional<std::string_view> expected_verifier);

std::expected<base::SecretBytes, CryptoError> derive_sync_group_key(std::string_view master_password,
                                                                    std::string_view vault_id);

}  // namespace nuvrel::crypto
