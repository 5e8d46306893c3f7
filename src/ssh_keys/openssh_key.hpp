#pragma once
// OpenSSH keys: the private-key format ("openssh-key-v1"), passphrase-protected or not, the
// one-line public form, key blobs and SHA-256 fingerprints. The reader is strict: anything the
// format does not allow is refused with a description of the fault.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace nuvrel::ssh_keys {

enum class KeyType { Ed25519, Rsa, EcdsaP256, EcdsaP384, EcdsaP521, Dsa, SkEd25519, SkEcdsaP256 };

// "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", …
std::string_view key_type_name(KeyType type);

// A public key: its wire blob (RFC 4253 section 6.6, checked field by field) and a comment.
struct PublicKey {
    KeyType type = KeyType::Ed25519;
    std::vector<std::uint8_t> blob;
    std::string comment;
};

// A checked public-key blob.
std::expected<PublicKey, std::string> parse_public_key_blob(std::span<const std::uint8_t> blob);
// "type base64 [comment]", surrounding white space allowed; the blob's type must be the named one.
std::expected<PublicKey, std::string> parse_public_key_line(std::string_view line);
// "type base64", then a blank and the comment when there is one.
std::string public_key_line(const PublicKey& key);
// "SHA256:" and the unpadded base64 of the blob's SHA-256.
std::string fingerprint_sha256(std::span<const std::uint8_t> blob);

// An opened private key. Its secret parts, in the order of the format: Ed25519 the 32-byte seed;
// RSA d, iqmp, p, q; ECDSA the scalar; DSA x; security keys none. Public parts live in the blob.
struct PrivateKey {
    PublicKey public_key;  // comment: the one stored with the key
    std::vector<base::SecretBytes> secret;
};

struct DecodedPrivateKey {
    std::string cipher;  // "none" or a cipher of the format
    std::string kdf;     // "none" or "bcrypt"
    std::vector<std::uint8_t> salt;
    std::uint32_t rounds = 0;
    PublicKey public_key;                 // from the unencrypted header
    std::vector<std::uint8_t> encrypted;  // the private section as stored, while encrypted
    std::vector<std::uint8_t> tag;        // 16 bytes for the ciphers with one
    std::optional<PrivateKey> key;        // present when not encrypted

    bool is_encrypted() const { return cipher != "none"; }
};

// Each of these accepts an armoured key (lines joined in any way) or its bare base64 body.
// Errors: "private_key is not an OpenSSH private key (expected its base64 body)" and
// "not an OpenSSH private key: …".
std::expected<DecodedPrivateKey, std::string> parse_openssh_private_key(std::string_view text);
// The base64 body between the armour lines, or the whole text; white space removed either way.
std::string extract_pem_private_key(std::string_view text);

// Opens an encrypted key with its passphrase; every failure is the one message
// "the passphrase in the block does not unlock this key".
std::expected<PrivateKey, std::string> decrypt_private_key(const DecodedPrivateKey& key, std::string_view passphrase);

// For the tests and the fuzz target: the private section as decrypted, parsed and checked
// against the header's public key with the cipher's block size.
std::expected<PrivateKey, std::string> parse_private_section(std::span<const std::uint8_t> section,
                                                             const PublicKey& header_key, std::size_t block_size);

}  // namespace nuvrel::ssh_keys
