/*
 * Declares the cipher calls and the error type that the sealed formats build on. Callers with a
 * layout of their own supply nonce and associated data; the others use the value calls, which
 * handle the nonce themselves. Failures come back in std::expected, and plaintext comes back in
 * secret-holding types.
 */
#pragma once
// AES-256-GCM under a 32-byte key, and the "enc:v1:" value form.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base64.hpp"
#include "base/io_error.hpp"
#include "base/secret.hpp"

namespace nuvrel::crypto {

// A tagged record: `kind` says which of the other fields means something, and the rest keep their
// defaults. The factories below set the matching field, so build errors through them.
struct CryptoError {
    enum class Kind { KeyDerivation, Encryption, Decryption, InvalidVaultKey, Io, Base64 };
    Kind kind;
    std::string message;                                             // KeyDerivation, Encryption, InvalidVaultKey
    base::IoError io{};                                              // Io
    // The initialiser is only a placeholder, so that the other kinds can be built without a base64
    // error.
    base::Base64Error b64{base::Base64Error::Kind::InvalidPadding};  // Base64

    static CryptoError key_derivation(std::string m) { return {Kind::KeyDerivation, std::move(m)}; }
    static CryptoError encryption(std::string m) { return {Kind::Encryption, std::move(m)}; }
    // Carries no detail, since a failed authentication does not reveal its cause.
    static CryptoError decryption() { return {Kind::Decryption, {}}; }
    static CryptoError invalid_vault_key(std::string m) { return {Kind::InvalidVaultKey, std::move(m)}; }
    static CryptoError from_io(base::IoError e) {
        CryptoError c{Kind::Io, {}};
        c.io = std::move(e);
        return c;
    }
    static CryptoError from_base64(base::Base64Error e) {
        CryptoError c{Kind::Base64, {}};
        c.b64 = e;
        return c;
    }

    std::string to_string() const;     // display text
    std::string debug_string() const;  // "Decryption", "Encryption(\"invalid key\")", ...
};

inline constexpr std::string_view kEncPrefix = "enc:v1:";
// AES-256-GCM's nonce and tag, the same in every sealed form.
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;

// `key` must be 32 bytes and `nonce` 12, or an encryption error comes back. The nonce has to be
// new for each call under the same key.
std::expected<std::vector<std::uint8_t>, CryptoError> aead_seal(std::span<const std::uint8_t> key,
                                                                std::span<const std::uint8_t> nonce,
                                                                std::span<const std::uint8_t> aad,
                                                                std::span<const std::uint8_t> plaintext);
// Needs the same nonce and associated data as the sealing call; a difference in either fails like
// a wrong key.
std::expected<base::SecretBytes, CryptoError> aead_open(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> nonce,
                                                        std::span<const std::uint8_t> aad,
                                                        std::span<const std::uint8_t> ciphertext_and_tag);
// Draws its own nonce and puts it first in the result, without associated data.
std::expected<std::vector<std::uint8_t>, CryptoError> encrypt_bytes(std::span<const std::uint8_t> key,
                                                                    std::span<const std::uint8_t> plaintext);
// Base64 of the sealed value, without the "enc:v1:" prefix.
std::expected<std::string, CryptoError> encrypt_to_base64(std::span<const std::uint8_t> key, std::string_view text);
// Takes the Base64 text after the prefix.
std::expected<base::SecretString, CryptoError> decrypt_value(std::span<const std::uint8_t> key, std::string_view b64);

}  // namespace nuvrel::crypto
