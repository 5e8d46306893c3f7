#pragma once
// Signatures of update packages: minisign public keys and signature files (Ed25519 over the
// file, or over its BLAKE2b-512 hash, plus the global signature over the trusted comment).
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace nuvrel::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The text of a public-key file ("untrusted comment: ..." line, then the key line), or the
// key line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

struct Signature {
    bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The four lines of a signature file.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Checks the file's signature and the trusted comment's under the key; the error says which failed.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> file);

}  // namespace nuvrel::updater
