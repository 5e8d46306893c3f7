#pragma once
// Text sealed for the holder of the master key by a process that no longer holds it: an X25519
// key pair made while the key is at hand keeps only its public half in the clear, its private
// half wrapped under the master key. Each sealing draws a key pair of its own, whose shared
// secret with the public half (through HKDF-SHA256) is the AES-256-GCM key of the text.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "crypto/value_cipher.hpp"

namespace nuvrel::crypto {

struct SealingKey {
    std::array<std::uint8_t, 32> public_key{};
    std::string wrapped_private;  // base64 of the private half sealed under the master key
};

std::expected<SealingKey, CryptoError> make_sealing_key(std::span<const std::uint8_t> master_key);
// Base64 of the one-time public key (32 bytes) followed by the sealed text.
std::expected<std::string, CryptoError> seal_text(const SealingKey& key, std::string_view text);
std::expected<base::SecretString, CryptoError> open_sealed_text(std::span<const std::uint8_t> master_key,
                                                                std::string_view wrapped_private,
                                                                std::string_view sealed);

}  // namespace nuvrel::crypto
