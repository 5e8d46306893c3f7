#pragma once
// ECDSA P-256 with SHA-256 and deterministic nonces (RFC 6979): OpenSSL 3.0 draws k at random,
// and an authenticator that signs the same message twice should give the same signature.
// The curve is OpenSSL's P-256; for secrets the nonce is inverted by GMP's exponentiation. The
// plain steps stay as the reference the signing path is tested against.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/secret.hpp"

namespace nuvrel::browser {

// The key as 32 big-endian bytes: 24 to 31 bytes are taken with leading zeros; none when the
// value is zero, not below the group order or longer than 32 bytes.
std::expected<base::SecretBytes, std::string> normalise_p256_scalar(std::span<const std::uint8_t> key);

// A fresh scalar in [1, n-1] from the system's random source.
std::expected<base::SecretBytes, std::string> generate_p256_scalar();

struct P256Point {
    std::array<std::uint8_t, 32> x{};
    std::array<std::uint8_t, 32> y{};
};
std::expected<P256Point, std::string> p256_public_point(std::span<const std::uint8_t> scalar);

// DER SubjectPublicKeyInfo (id-ecPublicKey, prime256v1), 91 bytes.
std::expected<std::vector<std::uint8_t>, std::string> p256_spki_der(const P256Point& point);

// SHA-256 with the digest fetched once.
void sha256(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out);

// The RFC 6979 nonce for a SHA-256 digest (exposed for its published vectors).
std::expected<base::SecretBytes, std::string> rfc6979_nonce(std::span<const std::uint8_t> scalar,
                                                            std::span<const std::uint8_t, 32> digest);

// DER ECDSA-Sig-Value over SHA-256 of `message`.
std::expected<std::vector<std::uint8_t>, std::string> es256_sign(std::span<const std::uint8_t> scalar,
                                                                 std::span<const std::uint8_t> message);
std::expected<std::vector<std::uint8_t>, std::string> es256_sign_digest(std::span<const std::uint8_t> scalar,
                                                                        std::span<const std::uint8_t, 32> digest);

// The same two by the RFC's steps one HMAC at a time and OpenSSL's general arithmetic: slower,
// kept as the measure the signing path is held to.
std::expected<base::SecretBytes, std::string> rfc6979_nonce_reference(std::span<const std::uint8_t> scalar,
                                                                      std::span<const std::uint8_t, 32> digest);
std::expected<std::vector<std::uint8_t>, std::string> es256_sign_digest_reference(
    std::span<const std::uint8_t> scalar, std::span<const std::uint8_t, 32> digest);

}  // namespace nuvrel::browser
