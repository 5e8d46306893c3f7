#pragma once
// Sealed attachments and wrapped keys: a magic header (also the associated data), nonce, ciphertext, tag.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "crypto/value_cipher.hpp"

namespace nuvrel::crypto {

inline constexpr std::string_view kSealedMagic = "NUVREL-SEALED-1\n";
inline constexpr std::string_view kWrappedKeyMagic = "NUVREL-WRAPPED-KEY-1";
static_assert(kSealedMagic.size() == 16 && kWrappedKeyMagic.size() == 20);

// True exactly when the first 16 bytes are the sealed-attachment magic.
bool is_sealed_attachment(std::span<const std::uint8_t> bytes) noexcept;

// The magic, the nonce and the tag a sealed attachment adds to its content.
inline constexpr std::size_t kSealedAttachmentOverhead = kSealedMagic.size() + 12 + 16;

// Output is kSealedAttachmentOverhead (44) bytes longer than the input.
std::expected<std::vector<std::uint8_t>, CryptoError> seal_attachment(std::span<const std::uint8_t> key,
                                                                      std::span<const std::uint8_t> bytes);
std::expected<base::SecretBytes, CryptoError> open_sealed_attachment(std::span<const std::uint8_t> key,
                                                                     std::span<const std::uint8_t> sealed);

// 80 bytes for a 32-byte key.
std::expected<std::vector<std::uint8_t>, CryptoError> wrap_master_key(std::span<const std::uint8_t> wrapping_key,
                                                                      std::span<const std::uint8_t> key);
std::expected<base::SecretBytes, CryptoError> open_wrapped_key(std::span<const std::uint8_t> wrapping_key,
                                                               std::span<const std::uint8_t> wrapped);

}  // namespace nuvrel::crypto
