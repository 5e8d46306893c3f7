/*
 * Checks the device key document and the signatures made with it. The document has 83 bytes: 16 of
 * fixed framing, the 32-byte seed, 3 more of framing and the 32-byte public key, so the offsets
 * 16, 48 and 51 used below must move together if the layout changes. Signatures are checked
 * against OpenSSL directly and against a published vector, and damaged documents must be refused
 * both for signing and for reading the public key.
 */
#include "crypto/device_key.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "crypto_test_util.hpp"

using namespace nuvrel;
using namespace nuvrel::crypto;

namespace {

constexpr const char* kInvalidText = "invalid vault key file: device key is not a valid Ed25519 PKCS#8 key";

// Goes straight to OpenSSL, so a mistake shared by the module's own signing and key code cannot
// hide itself. The digest stays null because Ed25519 does its own hashing.
bool verify(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> msg, std::span<const std::uint8_t> sig) {
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    bool ok = k && c && EVP_DigestVerifyInit(c, nullptr, nullptr, nullptr, k) == 1 &&
              EVP_DigestVerify(c, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    // Both free functions accept null, so this also cleans up when an allocation above failed.
    EVP_MD_CTX_free(c);
    EVP_PKEY_free(k);
    return ok;
}

}  // namespace

TEST(DeviceKey, DocumentLayoutAndSignature) {
    auto doc = generate_device_key();
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->size(), kDeviceKeyDocumentLen);
    std::span<const std::uint8_t> d{*doc};
    EXPECT_EQ(test::hex(d.first(16)), "3051020101300506032b657004220420");
    EXPECT_EQ(test::hex(d.subspan(48, 3)), "812100");
    auto pub = device_public_key(*doc);
    ASSERT_TRUE(pub);
    EXPECT_EQ(test::hex(*pub), test::hex(d.subspan(51)));
    auto msg = test::bytes_of("signed request");
    auto sig = sign_with_device_key(*doc, msg);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(verify(*pub, msg, *sig));
    auto other = generate_device_key();
    ASSERT_TRUE(other);
    EXPECT_NE(test::hex(*doc), test::hex(*other));
}

// Ed25519 signatures are deterministic: a fixed seed and message give one exact signature, which
// can be compared as text.
TEST(DeviceKey, MatchesTheRfc8032Vector) {
    // RFC 8032, section 7.1, test 1 (empty message).
    auto seed = test::unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto doc = device_key_from_seed(seed);
    ASSERT_TRUE(doc);
    EXPECT_EQ(test::hex(std::span<const std::uint8_t>(*doc).subspan(51)),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto sig = sign_with_device_key(*doc, {});
    ASSERT_TRUE(sig);
    EXPECT_EQ(test::hex(*sig),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
              "d25bf5f0595bbe24655141438e7a100b");
}

TEST(DeviceKey, EveryMalformedDocumentIsRefused) {
    auto doc = generate_device_key();
    ASSERT_TRUE(doc);
    std::vector<std::uint8_t> good(doc->begin(), doc->end());
    std::vector<std::vector<std::uint8_t>> bad;
    // Any changed byte of the fixed framing or of the public key.
    for (std::size_t i = 0; i < 16; ++i) {
        bad.push_back(good);
        bad.back()[i] ^= 0x01;
    }
    for (std::size_t i = 48; i < 83; ++i) {
        bad.push_back(good);
        bad.back()[i] ^= 0x01;
    }
    // A changed seed no longer matches the public key.
    bad.push_back(good);
    // Byte 20 lies in the seed (16 to 47), so the framing stays valid and only comparing the seed
    // with the public key can reveal the change.
    bad.back()[20] ^= 0x40;
    bad.push_back(std::vector<std::uint8_t>(good.begin(), good.end() - 1));
    bad.push_back(good);
    bad.back().push_back(0);
    bad.push_back({});
    // The version 1 form, without the public key.
    auto v1 = test::unhex("302e020100300506032b657004220420");
    // 16 bytes of header and the 32 of the seed: 48 in all.
    v1.insert(v1.end(), good.begin() + 16, good.begin() + 48);
    bad.push_back(v1);
    for (const auto& b : bad) {
        auto s = sign_with_device_key(b, test::bytes_of("m"));
        ASSERT_FALSE(s) << test::hex(b);
        EXPECT_EQ(s.error().to_string(), kInvalidText);
        EXPECT_FALSE(device_public_key(b));
    }
}
