/*
 * Seals byte strings into self-describing blobs and opens them again. Both kinds of blob share one
 * pair of helpers and differ only in the magic and in the message given when it does not match.
 * Sealing draws a fresh nonce, encrypts with the magic as associated data and joins the pieces;
 * opening checks the magic, cuts the blob at the same offsets and lets the cipher verify the rest.
 */
#include "crypto/sealed.hpp"

#include <algorithm>

#include "base/expected.hpp"
#include "crypto/random_source.hpp"

namespace nuvrel::crypto {

namespace {

// The size test comes first because std::equal reads magic.size() bytes from `bytes` without
// checking its end.
bool starts_with_magic(std::span<const std::uint8_t> bytes, std::string_view magic) noexcept {
    return bytes.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin(),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

// The layout is magic, nonce, ciphertext, tag. Wrapping a 32-byte key gives 20 + 12 + 32 + 16 = 80
// bytes. Because the magic is authenticated too, a blob whose header is swapped for the other
// kind's does not open.
std::expected<std::vector<std::uint8_t>, CryptoError> seal_with_magic(std::string_view magic,
                                                                      std::span<const std::uint8_t> key,
                                                                      std::span<const std::uint8_t> plaintext) {
    std::uint8_t nonce[kNonceLen];
    if (!draw_random(nonce)) return std::unexpected(CryptoError::encryption("nonce generation failed"));
    auto aad = base::as_bytes(magic);
    auto sealed = aead_seal(key, nonce, aad, plaintext);
    NUVREL_CHECK(sealed);
    std::vector<std::uint8_t> out;
    out.reserve(magic.size() + kNonceLen + sealed->size());
    out.insert(out.end(), aad.begin(), aad.end());
    out.insert(out.end(), nonce, nonce + kNonceLen);
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
}

// `not_ours` is the message for a blob with another header, so a wrong kind of file is told apart
// from a wrong key or damaged content, which give a decryption error.
std::expected<base::SecretBytes, CryptoError> open_with_magic(std::string_view magic, std::string_view not_ours,
                                                              std::span<const std::uint8_t> key,
                                                              std::span<const std::uint8_t> bytes) {
    if (!starts_with_magic(bytes, magic)) return std::unexpected(CryptoError::invalid_vault_key(std::string(not_ours)));
    // Keeps both subspan calls in range. A blob that ends before a full tag passes here and is
    // refused by aead_open.
    if (bytes.size() < magic.size() + kNonceLen) return std::unexpected(CryptoError::decryption());
    return aead_open(key, bytes.subspan(magic.size(), kNonceLen), base::as_bytes(magic),
                     bytes.subspan(magic.size() + kNonceLen));
}

}  // namespace

bool is_sealed_attachment(std::span<const std::uint8_t> bytes) noexcept {
    return starts_with_magic(bytes, kSealedMagic);
}

std::expected<std::vector<std::uint8_t>, CryptoError> seal_attachment(std::span<const std::uint8_t> key,
                                                                      std::span<const std::uint8_t> bytes) {
    return seal_with_magic(kSealedMagic, key, bytes);
}

std::expected<base::SecretBytes, CryptoError> open_sealed_attachment(std::span<const std::uint8_t> key,
                                                                     std::span<const std::uint8_t> sealed) {
    return open_with_magic(kSealedMagic, "not a sealed attachment", key, sealed);
}

std::expected<std::vector<std::uint8_t>, CryptoError> wrap_master_key(std::span<const std::uint8_t> wrapping_key,
                                                                      std::span<const std::uint8_t> key) {
    return seal_with_magic(kWrappedKeyMagic, wrapping_key, key);
}

std::expected<base::SecretBytes, CryptoError> open_wrapped_key(std::span<const std::uint8_t> wrapping_key,
                                                               std::span<const std::uint8_t> wrapped) {
    return open_with_magic(kWrappedKeyMagic, "not a wrapped key", wrapping_key, wrapped);
}

}  // namespace nuvrel::crypto
