/*
 * Derives key bytes from a passphrase and salt in the manner of PBKDF2, with a Blowfish-based hash
 * as its core. Each 32-byte block chains `rounds` hashes and XORs them together, and its bytes are
 * then scattered over the output. Word order, byte order and stride are all part of the format: a
 * change to any yields other keys, and existing encrypted keys no longer open.
 */
#include "ssh_keys/bcrypt_pbkdf.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "ssh_keys/blowfish.hpp"

namespace nuvrel::ssh_keys {
namespace {

constexpr std::size_t kHashBytes = 32;
using Hash = std::array<std::uint8_t, kHashBytes>;

// The destructor wipes the digest on every way out, also when a later allocation throws.
struct Wiped {
    std::uint8_t bytes[SHA512_DIGEST_LENGTH];
    ~Wiped() { base::secure_zero(bytes, sizeof bytes); }
};

// One bcrypt hash of the two SHA-512 digests: 64 expensive rounds, then the fixed text
// enciphered 64 times; words come out little-endian.
void bcrypt_hash(const std::uint8_t* sha_pass, const std::uint8_t* sha_salt, Hash& out) {
    static constexpr char kText[] = "OxychromaticBlowfishSwatDynamite";
    const std::span<const std::uint8_t> pass(sha_pass, SHA512_DIGEST_LENGTH);
    const std::span<const std::uint8_t> salt(sha_salt, SHA512_DIGEST_LENGTH);
    Blowfish bf;
    bf.expand(salt, pass);
    for (int i = 0; i < 64; ++i) {
        bf.expand0(salt);
        bf.expand0(pass);
    }
    std::uint32_t words[8];
    for (int i = 0; i < 8; ++i) {
        const auto* c = reinterpret_cast<const std::uint8_t*>(kText) + 4 * i;
        // Loaded big-endian, unlike the output below: "Oxyc" becomes 0x4F787963. The 32 characters
        // fill the eight words exactly.
        words[i] = (std::uint32_t{c[0]} << 24) | (std::uint32_t{c[1]} << 16) | (std::uint32_t{c[2]} << 8) | c[3];
    }
    for (int i = 0; i < 64; ++i)
        for (int b = 0; b < 8; b += 2) bf.encipher(words[b], words[b + 1]);
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(words[i] >> (8 * k));
    base::secure_zero(words, sizeof words);
}

}  // namespace

std::expected<base::SecretBytes, std::string> bcrypt_pbkdf(std::span<const std::uint8_t> passphrase,
                                                           std::span<const std::uint8_t> salt, std::uint32_t rounds,
                                                           std::size_t length) {
    if (passphrase.empty()) return std::unexpected(std::string("empty passphrase"));
    if (salt.empty() || salt.size() > (1u << 20)) return std::unexpected(std::string("bad salt length"));
    if (rounds == 0) return std::unexpected(std::string("zero rounds"));
    if (length == 0 || length > kHashBytes * kHashBytes) return std::unexpected(std::string("bad output length"));

    // Output bytes are spread over the blocks with a stride, so every block is needed for any byte.
    const std::size_t stride = (length + kHashBytes - 1) / kHashBytes;
    // For length 67 the stride is 3 and the amount 23: block 1 fills bytes 0, 3, ... 66, block 2
    // starts at 1 and block 3 at 2.
    std::size_t amount = (length + stride - 1) / stride;
    Wiped sha_pass, sha_salt;
    SHA512(passphrase.data(), passphrase.size(), sha_pass.bytes);
    base::SecretBytes counted(salt.begin(), salt.end());
    counted.resize(salt.size() + 4);
    base::SecretBytes key(length);
    Hash tmp{}, acc{};
    std::size_t left = length;
    for (std::uint32_t count = 1; left > 0; ++count) {
        // The block number follows the salt as four big-endian bytes, counted from 1, so each
        // block starts from a different hash.
        for (int k = 0; k < 4; ++k) counted[salt.size() + k] = static_cast<std::uint8_t>(count >> (24 - 8 * k));
        SHA512(counted.data(), counted.size(), sha_salt.bytes);
        bcrypt_hash(sha_pass.bytes, sha_salt.bytes, tmp);
        acc = tmp;
        // The first round is already in acc, so rounds == 1 skips this loop. Each further round
        // takes the previous hash as its salt.
        for (std::uint32_t r = 1; r < rounds; ++r) {
            SHA512(tmp.data(), tmp.size(), sha_salt.bytes);
            bcrypt_hash(sha_pass.bytes, sha_salt.bytes, tmp);
            for (std::size_t j = 0; j < kHashBytes; ++j) acc[j] ^= tmp[j];
        }
        amount = std::min(amount, left);
        std::size_t i = 0;
        for (; i < amount; ++i) {
            const std::size_t dest = i * stride + (count - 1);
            if (dest >= length) break;
            key[dest] = acc[i];
        }
        // Subtracts the bytes really written. With length 67, block 2 breaks at position 67 after
        // 22 bytes, leaving 22 for block 3.
        left -= i;
    }
    base::secure_zero(tmp.data(), tmp.size());
    base::secure_zero(acc.data(), acc.size());
    return key;
}

}  // namespace nuvrel::ssh_keys
