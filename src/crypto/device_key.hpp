#pragma once
// The device signing key: Ed25519, kept as an 83-byte PKCS#8 v2 document (seed and public key).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/secret.hpp"
#include "crypto/value_cipher.hpp"

namespace nuvrel::crypto {

inline constexpr std::size_t kDeviceKeyDocumentLen = 83;

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// A new key from a random seed, as its PKCS#8 v2 document.
std::expected<base::SecretBytes, CryptoError> generate_device_key();

// The document for a given 32-byte seed (the public key is computed from it).
std::expected<base::SecretBytes, CryptoError> device_key_from_seed(std::span<const std::uint8_t> seed);

// The public key of a document that parses and whose public key belongs to its seed.
std::expected<Ed25519PublicKey, CryptoError> device_public_key(std::span<const std::uint8_t> document);

std::expected<Ed25519Signature, CryptoError> sign_with_device_key(std::span<const std::uint8_t> document,
                                                                  std::span<const std::uint8_t> message);

}  // namespace nuvrel::crypto
