/*
 * Seals text to an X25519 public key and opens it with the master key. Making a sealing key and
 * opening a text need the master key; sealing needs only the public half. Both directions meet in
 * one key derivation, which gives the same result from either side as long as the salt is built in
 * the same order. The derived key then goes through the AES-256-GCM value format, a nonce followed
 * by ciphertext and tag.
 */
#include "crypto/text_seal.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/base64.hpp"
#include "base/expected.hpp"
#include "base/utf8.hpp"

namespace nuvrel::crypto {
namespace {

constexpr std::size_t kSealKeyLen = 32;
// Goes into the HKDF as its info and so ties the key to this use. Changing it makes texts sealed
// earlier impossible to open.
constexpr std::string_view kSealInfo = "nuvrel sealed text v1";

struct SealPkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct SealPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
using SealPkey = std::unique_ptr<EVP_PKEY, SealPkeyFree>;
using SealPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, SealPkeyCtxFree>;

// Returns null on any failure, so callers test the pointer before using the pair. `k` starts null
// because keygen allocates a new key only then.
SealPkey new_x25519_pair() {
    SealPkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    EVP_PKEY* k = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &k) != 1) return nullptr;
    return SealPkey(k);
}

// `n` goes in as the room available and comes back as the bytes written; both have to be 32.
bool x25519_public(EVP_PKEY* k, std::array<std::uint8_t, kSealKeyLen>& out) {
    std::size_t n = out.size();
    return EVP_PKEY_get_raw_public_key(k, out.data(), &n) == 1 && n == out.size();
}

// The text's key: HKDF-SHA256 over the X25519 secret of `own` and `peer`, salted with both
// public halves (the one-time one first).
std::optional<base::SecretBytes> sealed_text_key(EVP_PKEY* own, std::span<const std::uint8_t> peer_public,
                                                 std::span<const std::uint8_t> salt) {
    // Yields null when the public key does not have the length X25519 needs, which the check below
    // turns into nullopt.
    SealPkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    SealPkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
    // The raw shared secret is only input to the HKDF and is never used as a cipher key itself.
    // Both it and the result are held in SecretBytes.
    base::SecretBytes shared(kSealKeyLen);
    std::size_t n = shared.size();
    if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &n) != 1 || n != kSealKeyLen)
        return std::nullopt;
    // No mode is set, so OpenSSL runs its default of extract followed by expand. `len` asks for 32
    // bytes and is compared again afterwards.
    SealPkeyCtx kdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    base::SecretBytes key(kSealKeyLen);
    std::size_t len = key.size();
    if (!kdf || EVP_PKEY_derive_init(kdf.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_salt(kdf.get(), salt.data(), static_cast<int>(salt.size())) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_key(kdf.get(), shared.data(), static_cast<int>(shared.size())) != 1 ||
        EVP_PKEY_CTX_add1_hkdf_info(kdf.get(), reinterpret_cast<const unsigned char*>(kSealInfo.data()),
                                    static_cast<int>(kSealInfo.size())) != 1 ||
        EVP_PKEY_derive(kdf.get(), key.data(), &len) != 1 || len != kSealKeyLen)
        return std::nullopt;
    return key;
}

// A value of encrypt_bytes: its nonce, then the sealed bytes.
std::expected<base::SecretBytes, CryptoError> open_sealed_bytes(std::span<const std::uint8_t> key,
                                                                std::span<const std::uint8_t> value) {
    // first() and subspan() need the bytes to be there. The smallest valid value is 12 + 16 = 28
    // bytes, which is an empty plaintext.
    if (value.size() < kNonceLen + kTagLen) return std::unexpected(CryptoError::decryption());
    return aead_open(key, value.first(kNonceLen), {}, value.subspan(kNonceLen));
}

}  // namespace

std::expected<SealingKey, CryptoError> make_sealing_key(std::span<const std::uint8_t> master_key) {
    SealPkey pair = new_x25519_pair();
    SealingKey out;
    base::SecretBytes priv(kSealKeyLen);
    std::size_t n = priv.size();
    if (!pair || !x25519_public(pair.get(), out.public_key) ||
        EVP_PKEY_get_raw_private_key(pair.get(), priv.data(), &n) != 1 || n != kSealKeyLen)
        return std::unexpected(CryptoError::encryption("key pair generation failed"));
    // The 32 private bytes become 12 + 32 + 16 = 60 sealed bytes. A master key of the wrong length
    // is refused in this call, after the pair was made.
    auto wrapped = encrypt_bytes(master_key, priv);
    NUVREL_CHECK(wrapped);
    out.wrapped_private = base::base64_encode(*wrapped);
    return out;
}

std::expected<std::string, CryptoError> seal_text(const SealingKey& key, std::string_view text) {
    // The private half of this pair lives only until the function returns, so afterwards the text
    // can be opened only through the recipient's private half.
    SealPkey once = new_x25519_pair();
    std::array<std::uint8_t, kSealKeyLen> once_public{};
    if (!once || !x25519_public(once.get(), once_public))
        return std::unexpected(CryptoError::encryption("key pair generation failed"));
    // The salt is the one-time public key in bytes 0 to 31 and the recipient's in bytes 32 to 63.
    // open_sealed_text has to rebuild exactly this order or the tag check fails.
    std::array<std::uint8_t, 2 * kSealKeyLen> salt{};
    std::copy(once_public.begin(), once_public.end(), salt.begin());
    std::copy(key.public_key.begin(), key.public_key.end(), salt.begin() + kSealKeyLen);
    auto k = sealed_text_key(once.get(), key.public_key, salt);
    if (!k) return std::unexpected(CryptoError::encryption("key agreement failed"));
    auto sealed = encrypt_bytes(*k, base::as_bytes(text));
    NUVREL_CHECK(sealed);
    // The one-time public key travels in the clear because the opener needs it for the key
    // agreement. A 5-byte text gives 32 + 12 + 5 + 16 = 65 bytes before base64.
    std::vector<std::uint8_t> out(once_public.begin(), once_public.end());
    out.insert(out.end(), sealed->begin(), sealed->end());
    return base::base64_encode(out);
}

std::expected<base::SecretString, CryptoError> open_sealed_text(std::span<const std::uint8_t> master_key,
                                                                std::string_view wrapped_private,
                                                                std::string_view sealed) {
    auto wrapped = base::base64_decode(wrapped_private);
    NUVREL_CHECK_MAP(wrapped, CryptoError::from_base64);
    auto priv = open_sealed_bytes(master_key, *wrapped);
    NUVREL_CHECK(priv);
    // The next call reads 32 bytes from priv->data() whatever the size is, so the length is
    // settled here.
    if (priv->size() != kSealKeyLen) return std::unexpected(CryptoError::decryption());
    SealPkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv->data(), kSealKeyLen));
    // The public half is recomputed from the private one, so callers pass only the wrapped private
    // half and the two cannot disagree.
    std::array<std::uint8_t, kSealKeyLen> own_public{};
    if (!own || !x25519_public(own.get(), own_public)) return std::unexpected(CryptoError::decryption());
    auto all = base::base64_decode(sealed);
    NUVREL_CHECK_MAP(all, CryptoError::from_base64);
    // Guards the copy and first() below. What follows the 32 bytes is measured by
    // open_sealed_bytes.
    if (all->size() < kSealKeyLen) return std::unexpected(CryptoError::decryption());
    const std::span<const std::uint8_t> bytes{*all};
    std::array<std::uint8_t, 2 * kSealKeyLen> salt{};
    std::copy(bytes.begin(), bytes.begin() + kSealKeyLen, salt.begin());
    std::copy(own_public.begin(), own_public.end(), salt.begin() + kSealKeyLen);
    // X25519 gives the same secret from this private key and the one-time public key as sealing
    // got from the opposite halves.
    auto k = sealed_text_key(own.get(), bytes.first(kSealKeyLen), salt);
    if (!k) return std::unexpected(CryptoError::decryption());
    auto plain = open_sealed_bytes(*k, bytes.subspan(kSealKeyLen));
    NUVREL_CHECK(plain);
    // Bytes that decrypt properly but are not UTF-8 are reported as an ordinary decryption
    // failure.
    if (!base::utf8::is_valid(base::as_text(*plain))) return std::unexpected(CryptoError::decryption());
    return base::SecretString(base::as_text(*plain));
}

}  // namespace nuvrel::crypto
