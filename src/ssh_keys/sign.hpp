#pragma once
// Signatures in the SSH encoding (RFC 4253 section 6.6) with an opened key: RSA with SHA-256 or
// SHA-512 (RFC 8332, never SHA-1), ECDSA P-256 and P-384 with RFC 6979 nonces, Ed25519.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ssh_keys/openssh_key.hpp"

struct evp_pkey_st;

namespace nuvrel::ssh_keys {

struct SignError {
    enum class Kind { RsaUnusable, SigningFailed };
    Kind kind;
    std::string detail;
    // "RSA key unusable: …" / "signing failed: …"
    std::string to_string() const;
};

// Agent flag bits that choose the RSA hash.
inline constexpr std::uint32_t kRsaSha256 = 2;
inline constexpr std::uint32_t kRsaSha512 = 4;

// The signature blob: string algorithm name, string signature bytes.
std::expected<std::vector<std::uint8_t>, SignError> sign_ssh_data(const PrivateKey& key,
                                                                  std::span<const std::uint8_t> data,
                                                                  std::uint32_t flags);

// An opened key kept for many signatures: its OpenSSL form (RSA, Ed25519) is built once, here,
// instead of for every signature. The signatures and errors are those of sign_ssh_data; a key
// that cannot be built takes that path each time and fails there as it would.
class KeptKey {
public:
    explicit KeptKey(PrivateKey key);
    const PublicKey& public_key() const { return key_.public_key; }
    std::expected<std::vector<std::uint8_t>, SignError> sign(std::span<const std::uint8_t> data,
                                                             std::uint32_t flags) const;

private:
    PrivateKey key_;
    std::shared_ptr<evp_pkey_st> built_;  // null: not built
};

// ECDSA over the curve's own hash of `message` with the RFC 6979 nonce; r and s as big-endian
// magnitudes. For P-256 and P-384 only.
struct EcdsaSignature {
    std::vector<std::uint8_t> r, s;
};
std::expected<EcdsaSignature, std::string> ecdsa_sign_deterministic(KeyType curve, std::span<const std::uint8_t> scalar,
                                                                    std::span<const std::uint8_t> message);

}  // namespace nuvrel::ssh_keys
