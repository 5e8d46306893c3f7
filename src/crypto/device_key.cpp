/*
 * Builds, checks and uses Ed25519 signing keys kept as one fixed 83-byte document. New documents
 * all come from device_key_from_seed, which computes the public half and joins prefix, seed, tag
 * and public key; generate_device_key only feeds it a random seed. Reading goes through parse,
 * which rebuilds the OpenSSL key from the seed and refuses a document whose stored public key
 * differs. Nothing is cached between calls, so each signature parses the document again.
 */
#include "crypto/device_key.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "base/expected.hpp"
#include "crypto/random_source.hpp"

namespace nuvrel::crypto {

namespace {

// OneAsymmetricKey v2: SEQUENCE(81) { INTEGER 1, AlgorithmIdentifier { 1.3.101.112 },
// OCTET STRING { OCTET STRING(32) seed }, [1] BIT STRING(33, 0 unused) public key }.
// OpenSSL 3.0 reads only the v1 form, so this fixed layout is built and checked here.
constexpr std::uint8_t kPrefix[16] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                      0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// The length 0x21 is 33: one byte for the count of unused bits, which is the 0x00 here, and the 32
// key bytes that follow.
constexpr std::uint8_t kPublicTag[3] = {0x81, 0x21, 0x00};
// The offsets follow from the parts: 16 prefix bytes, then 32 of seed to 48, 3 of tag to 51, and
// 32 of public key to 83. They must move together with the two byte arrays and the insert order in
// device_key_from_seed.
constexpr std::size_t kSeedAt = 16;
constexpr std::size_t kPublicTagAt = 48;
constexpr std::size_t kPublicAt = 51;
static_assert(kPublicAt + 32 == kDeviceKeyDocumentLen);

constexpr const char* kNotValid = "device key is not a valid Ed25519 PKCS#8 key";

struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

PkeyPtr key_from_seed(std::span<const std::uint8_t> seed) {
    return PkeyPtr{EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())};
}

bool public_of(EVP_PKEY* key, Ed25519PublicKey& out) {
    // The length goes in as the room available and comes back as the bytes written, so the second
    // test makes sure that all 32 were filled.
    std::size_t len = out.size();
    return EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == out.size();
}

// Parses strictly and checks that the stored public key is the seed's.
std::expected<PkeyPtr, CryptoError> parse(std::span<const std::uint8_t> doc, Ed25519PublicKey& pub) {
    auto bad = [] { return std::unexpected(CryptoError::invalid_vault_key(kNotValid)); };
    // The length test has to stay first: the two comparisons read at fixed offsets and would run
    // past the end of a shorter document.
    if (doc.size() != kDeviceKeyDocumentLen || !std::equal(std::begin(kPrefix), std::end(kPrefix), doc.begin()) ||
        !std::equal(std::begin(kPublicTag), std::end(kPublicTag), doc.begin() + kPublicTagAt))
        return bad();
    auto key = key_from_seed(doc.subspan(kSeedAt, 32));
    if (!key || !public_of(key.get(), pub)) return bad();
    // At this point pub holds the key computed from the seed, not the stored one, so on success
    // callers get the derived value. The compare takes constant time.
    if (!base::ct_equal(std::span<const std::uint8_t>(pub), doc.subspan(kPublicAt, 32))) return bad();
    return key;
}

}  // namespace

std::expected<base::SecretBytes, CryptoError> device_key_from_seed(std::span<const std::uint8_t> seed) {
    if (seed.size() != 32) return std::unexpected(CryptoError::key_derivation("device key generation failed"));
    auto key = key_from_seed(seed);
    Ed25519PublicKey pub{};
    if (!key || !public_of(key.get(), pub))
        return std::unexpected(CryptoError::key_derivation("device key generation failed"));
    base::SecretBytes doc;
    // Room for all 83 bytes is taken up front, so the inserts below never move a buffer that
    // already holds the seed.
    doc.reserve(kDeviceKeyDocumentLen);
    doc.insert(doc.end(), std::begin(kPrefix), std::end(kPrefix));
    doc.insert(doc.end(), seed.begin(), seed.end());
    doc.insert(doc.end(), std::begin(kPublicTag), std::end(kPublicTag));
    doc.insert(doc.end(), pub.begin(), pub.end());
    return doc;
}

std::expected<base::SecretBytes, CryptoError> generate_device_key() {
    base::SecretBytes seed(32);
    if (!draw_random(seed)) return std::unexpected(CryptoError::key_derivation("device key generation failed"));
    return device_key_from_seed(seed);
}

std::expected<Ed25519PublicKey, CryptoError> device_public_key(std::span<const std::uint8_t> document) {
    Ed25519PublicKey pub{};
    // Only the check matters here; the key object is dropped and the answer is what parse put in
    // pub.
    auto key = parse(document, pub);
    NUVREL_CHECK(key);
    return pub;
}

std::expected<Ed25519Signature, CryptoError> sign_with_device_key(std::span<const std::uint8_t> document,
                                                                  std::span<const std::uint8_t> message) {
    Ed25519PublicKey pub{};
    auto key = parse(document, pub);
    NUVREL_CHECK(key);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
    Ed25519Signature sig{};
    std::size_t len = sig.size();
    // The digest is null because Ed25519 does its own hashing, and OpenSSL signs the whole message
    // in one EVP_DigestSign call with no update steps. The length works both ways again: 64 in as
    // room, and 64 expected back.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
        return std::unexpected(CryptoError::invalid_vault_key(kNotValid));
    return sig;
}

}  // namespace nuvrel::crypto
