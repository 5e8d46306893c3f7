/*
 * Exercises text encryption from the AES-256-GCM primitive up to the base64 form. encrypt_bytes
 * puts a fresh 12-byte nonce before the ciphertext and 16-byte tag, encrypt_to_base64 gives the
 * same layout as text, and decrypt_value undoes both steps and also demands valid UTF-8. Errors
 * follow that order: bad base64 has its own kind, while a short value, a failed tag and invalid
 * UTF-8 all end as Decryption. The remaining tests check aead_seal and aead_open directly, a
 * failing random source and the debug text of errors.
 */
#include "crypto/value_cipher.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "crypto/random_source.hpp"
#include "crypto_test_util.hpp"

using namespace nuvrel;
using namespace nuvrel::crypto;
using nuvrel::crypto::test::bytes_of;
using nuvrel::crypto::test::kDecryptionText;

namespace {

const std::vector<std::uint8_t> kKey = test::unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const std::vector<std::uint8_t> kOtherKey(32, 0x42);

}  // namespace

TEST(ValueCipher, RoundTripsTextsOfManyLengthsWithExactBase64Length) {
    std::string text;
    // The text grows at the end of the loop, so round n sees exactly n letters, from 0 to 69, and
    // covers each base64 padding case many times.
    for (std::size_t n = 0; n < 70; ++n) {
        auto b64 = encrypt_to_base64(kKey, text);
        ASSERT_TRUE(b64) << n;
        // Nonce and tag add 28 bytes, and base64 turns each started group of three into four
        // characters; the + 2 rounds the division up. For n = 2 that is 4 * (32 / 3) = 40, and for
        // n = 3 it is 4 * (33 / 3) = 44.
        EXPECT_EQ(b64->size(), 4 * ((n + 28 + 2) / 3)) << n;
        auto back = decrypt_value(kKey, *b64);
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(back->view(), text);
        text.push_back(static_cast<char>('a' + n % 26));
    }
}

TEST(ValueCipher, EmptyTextGivesFortyCharactersEndingInPadding) {
    auto b64 = encrypt_to_base64(kKey, "");
    ASSERT_TRUE(b64);
    ASSERT_EQ(b64->size(), 40u);
    // 28 bytes are nine full groups and one byte over, and a single leftover byte is padded with
    // two signs.
    EXPECT_EQ(b64->substr(38), "==");
    auto back = decrypt_value(kKey, *b64);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->empty());
}

TEST(ValueCipher, SameTextTwiceGivesDifferentValuesThatBothOpen) {
    auto a = encrypt_to_base64(kKey, "same");
    auto b = encrypt_to_base64(kKey, "same");
    ASSERT_TRUE(a && b);
    // The key and text are equal, so the difference comes from the nonce drawn for each call.
    // Reusing a nonce under one key would break GCM.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(decrypt_value(kKey, *a)->view(), "same");
    EXPECT_EQ(decrypt_value(kKey, *b)->view(), "same");
}

TEST(ValueCipher, SealedValueLayoutIsNonceCiphertextTag) {
    auto plain = bytes_of("layout check");
    auto sealed = encrypt_bytes(kKey, plain);
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), 12 + plain.size() + 16);
    std::span<const std::uint8_t> s{*sealed};
    // The same nonce through aead_seal must give the same bytes after it.
    auto again = aead_seal(kKey, s.first(12), {}, plain);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::vector<std::uint8_t>(s.begin() + 12, s.end()), *again);
}

TEST(ValueCipher, AnyChangedByteOrOtherKeyGivesTheDecryptionError) {
    auto sealed = encrypt_bytes(kKey, bytes_of("tamper me"));
    ASSERT_TRUE(sealed);
    // The 9-byte text gives 12 + 9 + 16 = 37 positions, so the flipped bit lands in the nonce, the
    // ciphertext and the tag in turn. The error text is the same for each, which keeps it from
    // telling where the damage was.
    for (std::size_t i = 0; i < sealed->size(); ++i) {
        auto copy = *sealed;
        copy[i] ^= 0x01;
        auto r = decrypt_value(kKey, base::base64_encode(copy));
        ASSERT_FALSE(r) << "byte " << i;
        EXPECT_EQ(r.error().kind, CryptoError::Kind::Decryption);
        EXPECT_EQ(r.error().to_string(), kDecryptionText);
    }
    auto r = decrypt_value(kOtherKey, base::base64_encode(*sealed));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), kDecryptionText);
}

TEST(ValueCipher, ShortestValuesAtTheBoundary) {
    // 28 bytes with a valid tag is the empty text; one byte less cannot be a value.
    auto sealed = encrypt_bytes(kKey, {});
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), 28u);
    auto ok = decrypt_value(kKey, base::base64_encode(*sealed));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->empty());
    // The 27 bytes are encoded afresh, so the base64 is well formed and the refusal concerns the
    // length of the value.
    std::vector<std::uint8_t> short_value(sealed->begin(), sealed->end() - 1);
    auto r = decrypt_value(kKey, base::base64_encode(short_value));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CryptoError::Kind::Decryption);
    // An empty string is valid base64 for zero bytes, which is why this is a Decryption error and
    // not a Base64 one.
    auto empty = decrypt_value(kKey, "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, CryptoError::Kind::Decryption);
}

TEST(ValueCipher, MalformedBase64IsReportedBeforeDecryption) {
    auto b64 = encrypt_to_base64(kKey, "x");
    ASSERT_TRUE(b64);
    // One byte of text makes 29 bytes, two more than nine full groups, hence one padding sign. The
    // first case below needs it, since it cuts the value off at that sign.
    ASSERT_EQ(b64->back(), '=');
    // In the second case a space, code 32, replaces the character at offset 4. In the third the
    // stored prefix is left on, and its colon, code 58, at offset 3 is the first character outside
    // the alphabet; callers must strip the prefix first.
    struct Case {
        std::string in;
        std::string text;
    } cases[] = {
        {b64->substr(0, b64->find('=')), "base64 decode error: Invalid padding"},
        {b64->substr(0, 4) + " " + b64->substr(5), "base64 decode error: Invalid symbol 32, offset 4."},
        {"enc:v1:" + *b64, "base64 decode error: Invalid symbol 58, offset 3."},
    };
    for (const auto& c : cases) {
        auto r = decrypt_value(kKey, c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().kind, CryptoError::Kind::Base64);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

TEST(ValueCipher, PlaintextThatIsNotUtf8DoesNotDecryptAsText) {
    // In order: a byte that UTF-8 never uses, an overlong form of NUL, a surrogate, a code point
    // above U+10FFFF, and a three-byte sequence cut short after good text.
    const std::vector<std::vector<std::uint8_t>> invalid = {
        {0xff}, {0xc0, 0x80}, {0xed, 0xa0, 0x80}, {0xf4, 0x90, 0x80, 0x80}, {'o', 'k', 0xe2, 0x82}};
    for (const auto& bytes : invalid) {
        // Sealing raw bytes gives a valid tag, so decryption itself succeeds and only the UTF-8
        // check can refuse the result.
        auto sealed = encrypt_bytes(kKey, bytes);
        ASSERT_TRUE(sealed);
        auto r = decrypt_value(kKey, base::base64_encode(*sealed));
        ASSERT_FALSE(r) << test::hex(bytes);
        EXPECT_EQ(r.error().kind, CryptoError::Kind::Decryption);
    }
    // Sequences of four, two and three bytes must pass. The last one is U+FFFF, a noncharacter
    // that is still legal UTF-8.
    auto sealed = encrypt_bytes(kKey, bytes_of("\xF0\x9F\x94\x91 \xC3\xA4 \xEF\xBF\xBF"));
    ASSERT_TRUE(decrypt_value(kKey, base::base64_encode(*sealed)));
}

TEST(Aead, KeyNonceAndAssociatedDataAreChecked) {
    std::vector<std::uint8_t> nonce(12, 7), aad = bytes_of("header");
    auto sealed = aead_seal(kKey, nonce, aad, bytes_of("payload"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 7u + 16u);
    auto opened = aead_open(kKey, nonce, aad, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(base::as_text(*opened), "payload");

    // A 16-byte key would suit AES-128, but only 32 bytes are accepted here. Sealing names the bad
    // key, while opening gives the plain Decryption error.
    std::vector<std::uint8_t> short_key(16, 1);
    auto bad_seal = aead_seal(short_key, nonce, aad, bytes_of("x"));
    ASSERT_FALSE(bad_seal);
    EXPECT_EQ(bad_seal.error().to_string(), "encryption failed: invalid key");
    EXPECT_EQ(aead_open(short_key, nonce, aad, *sealed).error().kind, CryptoError::Kind::Decryption);
    EXPECT_EQ(aead_open(kKey, nonce, bytes_of("Header"), *sealed).error().kind, CryptoError::Kind::Decryption);
    EXPECT_EQ(aead_open(kKey, nonce, {}, *sealed).error().kind, CryptoError::Kind::Decryption);
    std::span<const std::uint8_t> s{*sealed};
    // 15 bytes cannot even hold the tag, so this and the empty input must be refused before any
    // tag is split off.
    EXPECT_EQ(aead_open(kKey, nonce, aad, s.first(15)).error().kind, CryptoError::Kind::Decryption);
    EXPECT_EQ(aead_open(kKey, nonce, aad, {}).error().kind, CryptoError::Kind::Decryption);
}

TEST(Aead, MatchesTheGcmSpecificationVector) {
    // AES-256-GCM test case 16 of the original GCM paper (key, IV, AAD, plaintext, ciphertext, tag).
    auto key = test::unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    auto iv = test::unhex("cafebabefacedbaddecaf888");
    auto aad = test::unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    auto pt = test::unhex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
        "b16aedf5aa0de657ba637b39");
    // The last literal is the 16-byte tag, which aead_seal appends to the ciphertext. The
    // plaintext is 60 bytes, so the final block is a partial one.
    auto expect = test::unhex(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
        "c5f61e6393ba7a0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b");
    auto sealed = aead_seal(key, iv, aad, pt);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(test::hex(*sealed), test::hex(expect));
    auto opened = aead_open(key, iv, aad, expect);
    ASSERT_TRUE(opened);
    EXPECT_EQ(test::hex(*opened), test::hex(pt));
}

TEST(ValueCipher, RandomSourceFailureIsAnError) {
    // While this object is in scope the random source fails, and encryption must stop with an
    // error instead of going on with a nonce that was never filled.
    crypto::testing::ScopedRandomFailure fail;
    auto r = encrypt_to_base64(kKey, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "encryption failed: nonce generation failed");
}

TEST(CryptoError, DebugForms) {
    // Text details are printed quoted inside the kind, and Decryption carries none. For a bad
    // base64 byte the offset comes before the byte value: 4, 32 means a space at offset 4.
    struct Case {
        CryptoError e;
        const char* debug;
    } cases[] = {
        {CryptoError::key_derivation("salt is too short"), "KeyDerivation(\"salt is too short\")"},
        {CryptoError::encryption("invalid key"), "Encryption(\"invalid key\")"},
        {CryptoError::decryption(), "Decryption"},
        {CryptoError::invalid_vault_key("unsupported version: 2"), "InvalidVaultKey(\"unsupported version: 2\")"},
        {CryptoError::from_io(base::IoError::other("failed to write whole buffer")),
         "Io(Custom { error: \"failed to write whole buffer\" })"},
        {CryptoError::from_io(base::IoError::from_errno(2)),
         "Io(Os { code: 2, message: \"No such file or directory\" })"},
        {CryptoError::from_base64({base::Base64Error::Kind::InvalidByte, 4, 32}), "Base64(InvalidByte(4, 32))"},
        {CryptoError::from_base64({base::Base64Error::Kind::InvalidPadding}), "Base64(InvalidPadding)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.debug_string(), c.debug);
}
