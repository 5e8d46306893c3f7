/*
 * Checks the two sealed formats, attachments and wrapped master keys, by sealing data, taking the
 * result apart at fixed offsets and opening it again. Both are laid out as magic, 12-byte nonce,
 * ciphertext and 16-byte tag, with a magic of 16 bytes for attachments and 20 for wrapped keys.
 * The refusal tables pin down which error comes first: input without the full magic is
 * InvalidVaultKey, and once the magic matches, a short body, a changed tag or a wrong key is
 * Decryption.
 */
#include "crypto/sealed.hpp"

#include <gtest/gtest.h>

#include "crypto/random_source.hpp"
#include "crypto_test_util.hpp"

using namespace nuvrel;
using namespace nuvrel::crypto;
using nuvrel::crypto::test::bytes_of;

namespace {
const std::vector<std::uint8_t> kSealKey(32, 0x5a);
const std::vector<std::uint8_t> kOther(32, 0xa5);
}  // namespace

TEST(SealedAttachment, RoundTripAndLayout) {
    // The lengths cover no data, both sides of the 16-byte cipher block and an attachment of many
    // blocks.
    for (std::size_t n : {0u, 1u, 15u, 16u, 1000u, 70000u}) {
        std::vector<std::uint8_t> data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
        auto sealed = seal_attachment(kSealKey, data);
        ASSERT_TRUE(sealed);
        // The 44 extra bytes are 16 of magic, 12 of nonce and 16 of tag, so an empty attachment
        // seals to exactly 44 bytes.
        ASSERT_EQ(sealed->size(), n + 44);
        EXPECT_EQ(base::as_text(std::span(*sealed).first(16)), kSealedMagic);
        EXPECT_TRUE(is_sealed_attachment(*sealed));
        auto opened = open_sealed_attachment(kSealKey, *sealed);
        ASSERT_TRUE(opened) << n;
        EXPECT_TRUE(std::equal(opened->begin(), opened->end(), data.begin(), data.end()));
    }
}

TEST(SealedAttachment, MagicIsTheAssociatedData) {
    auto sealed = seal_attachment(kSealKey, bytes_of("attachment"));
    ASSERT_TRUE(sealed);
    std::span<const std::uint8_t> s{*sealed};
    // Bytes 16 to 27 are the nonce, and from 28 on come the ciphertext and tag. Opening them by
    // hand works only with the magic as associated data; the same call without it must fail.
    auto direct = aead_open(kSealKey, s.subspan(16, 12), base::as_bytes(kSealedMagic), s.subspan(28));
    ASSERT_TRUE(direct);
    EXPECT_EQ(base::as_text(*direct), "attachment");
    EXPECT_FALSE(aead_open(kSealKey, s.subspan(16, 12), {}, s.subspan(28)));
}

TEST(SealedAttachment, RefusalsAndTheirErrors) {
    auto sealed = seal_attachment(kSealKey, bytes_of("secret picture"));
    ASSERT_TRUE(sealed);
    const auto png = test::unhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000");
    // These 21 bytes pass the magic check but are far below the 44-byte minimum, so the refusal
    // has to come from the length of the body.
    std::vector<std::uint8_t> magic_plus5 = bytes_of(kSealedMagic);
    magic_plus5.insert(magic_plus5.end(), 5, 0);
    auto flipped = *sealed;
    // The last byte lies in the tag, so the ciphertext is intact and only authentication can fail.
    flipped.back() ^= 1;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> key;
        CryptoError::Kind kind;
    } cases[] = {
        {"ordinary image", png, kSealKey, CryptoError::Kind::InvalidVaultKey},
        {"empty", {}, kSealKey, CryptoError::Kind::InvalidVaultKey},
        {"15 bytes of magic", bytes_of(kSealedMagic.substr(0, 15)), kSealKey, CryptoError::Kind::InvalidVaultKey},
        {"magic alone", bytes_of(kSealedMagic), kSealKey, CryptoError::Kind::Decryption},
        {"magic and 5 bytes", magic_plus5, kSealKey, CryptoError::Kind::Decryption},
        {"changed tag", flipped, kSealKey, CryptoError::Kind::Decryption},
        {"other key", *sealed, kOther, CryptoError::Kind::Decryption},
    };
    for (const auto& c : cases) {
        auto r = open_sealed_attachment(c.key, c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        if (c.kind == CryptoError::Kind::InvalidVaultKey) {
            EXPECT_EQ(r.error().to_string(), "invalid vault key file: not a sealed attachment");
        }
    }
    EXPECT_FALSE(is_sealed_attachment(png));
}

TEST(WrappedKey, RoundTripAndRefusals) {
    std::vector<std::uint8_t> inner(32);
    for (int i = 0; i < 32; ++i) inner[i] = static_cast<std::uint8_t>(i);
    auto wrapped = wrap_master_key(kSealKey, inner);
    ASSERT_TRUE(wrapped);
    // 20 bytes of magic, 12 of nonce, 32 of key and 16 of tag make 80.
    ASSERT_EQ(wrapped->size(), 80u);
    EXPECT_EQ(base::as_text(std::span(*wrapped).first(20)), kWrappedKeyMagic);
    auto opened = open_wrapped_key(kSealKey, *wrapped);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), inner.begin(), inner.end()));

    auto sealed = seal_attachment(kSealKey, inner);
    std::vector<std::uint8_t> magic_only = bytes_of(kWrappedKeyMagic);
    std::vector<std::uint8_t> magic_31 = magic_only;
    // 20 + 11 = 31 bytes, one short of holding the magic and a whole nonce.
    magic_31.insert(magic_31.end(), 11, 0);
    // A sealed attachment re-labelled as a wrapped key must not open: the magic is bound in.
    std::vector<std::uint8_t> relabelled = bytes_of(kWrappedKeyMagic);
    // Skipping the 16-byte magic keeps the nonce, ciphertext and tag. With the new magic the
    // result is 20 + 12 + 32 + 16 = 80 bytes, the size of a real wrapped key under the same key,
    // so neither length nor key can explain the refusal.
    relabelled.insert(relabelled.end(), sealed->begin() + 16, sealed->end());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        CryptoError::Kind kind;
    } cases[] = {
        {"19 bytes", bytes_of(kWrappedKeyMagic.substr(0, 19)), CryptoError::Kind::InvalidVaultKey},
        {"sealed attachment", *sealed, CryptoError::Kind::InvalidVaultKey},
        {"magic alone", magic_only, CryptoError::Kind::Decryption},
        {"31 bytes", magic_31, CryptoError::Kind::Decryption},
        {"relabelled attachment", relabelled, CryptoError::Kind::Decryption},
    };
    for (const auto& c : cases) {
        auto r = open_wrapped_key(kSealKey, c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        if (c.kind == CryptoError::Kind::InvalidVaultKey) {
            EXPECT_EQ(r.error().to_string(), "invalid vault key file: not a wrapped key");
        }
    }
    EXPECT_FALSE(open_wrapped_key(kOther, *wrapped));
}
