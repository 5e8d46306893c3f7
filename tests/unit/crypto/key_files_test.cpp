/*
 * Tests the password-protected vault key file through writing, opening, damage and recovery. The
 * file has 77 bytes: the version at 0, the salt at 1 to 16, the nonce at 17 to 28, the encrypted
 * key at 29 to 60 and the tag at 61 to 76; the offsets below rely on this. Recovery takes the
 * master key itself as base64 text and wraps it again under a new password, with a backup of the
 * old file when no verifier is given. The last tests cover the verifier, the comparison and the
 * key derivations.
 */
#include "crypto/key_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.hpp"
#include "crypto_test_util.hpp"
#include "support/temp_dir.hpp"

using namespace nuvrel;
using namespace nuvrel::crypto;
namespace fs = std::filesystem;

using nuvrel::crypto::test::kDecryptionText;

namespace {

// Built once, with the bytes 0xA0 to 0xBF, all different so that shifted or swapped bytes would
// show. Tests that need another key change a copy, since auto drops the reference.
const base::SecretBytes& sample_key() {
    static const base::SecretBytes k = [] {
        base::SecretBytes b(32);
        for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
        return b;
    }();
    return k;
}

// 32 bytes give 44 characters, the last of them one '=' of padding.
std::string recovery_text_of(std::span<const std::uint8_t> key) {
    return base::base64_encode(key);
}

// Each test gets a fixture of its own and so a new folder; no key file or backup carries over from
// one test to the next.
class KeyFileTest : public ::testing::Test {
protected:
    nuvrel::testing::TempDir dir{"nuvrel-crypto"};
    fs::path key_path() const { return dir / "vault.key"; }
    // Must stay the name recovery really uses. With another one, the checks that no backup exists
    // would pass without proving anything.
    fs::path backup_path() const { return dir / "vault.key.recovery.bak"; }
};

}  // namespace

TEST_F(KeyFileTest, WrittenFileIs77BytesAndChangesOnEveryWrite) {
    ASSERT_TRUE(write_vault_key_file("pw", sample_key(), key_path()));
    auto first = nuvrel::testing::slurp_bytes(key_path());
    ASSERT_EQ(first.size(), kVaultKeyFileLen);
    EXPECT_EQ(first[0], 1);
    // The mask leaves the permission bits only; group and others must have none.
    EXPECT_EQ(fs::status(key_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(write_vault_key_file("pw", sample_key(), key_path()));
    auto second = nuvrel::testing::slurp_bytes(key_path());
    ASSERT_EQ(second.size(), kVaultKeyFileLen);
    // Fresh salt and nonce: each of them differs (ciphertext and tag follow from the new key and nonce).
    EXPECT_NE(std::vector(first.begin() + 1, first.begin() + 17), std::vector(second.begin() + 1, second.begin() + 17));
    // Checked apart from the salt: comparing whole files would still pass if just one of the two
    // were renewed.
    EXPECT_NE(std::vector(first.begin() + 17, first.begin() + 29),
              std::vector(second.begin() + 17, second.begin() + 29));
    EXPECT_NE(std::vector(first.begin() + 29, first.end()), std::vector(second.begin() + 29, second.end()));

    auto key = read_vault_key_file("pw", key_path());
    ASSERT_TRUE(key) << key.error().to_string();
    EXPECT_TRUE(base::ct_equal(*key, sample_key()));

    // Differs from the right password only in the case of one letter.
    auto wrong = read_vault_key_file("Pw", key_path());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), kDecryptionText);
    // No temporary file is left beside the key file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(KeyFileTest, CreateMakesAFreshKeyThatTheFileOpensTo) {
    auto key = create_vault_key_file("create pw", key_path());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    // An all-zero key would mean that the buffer was never filled with random bytes.
    EXPECT_FALSE(base::ct_equal(*key, base::SecretBytes(32, 0)));
    auto back = read_vault_key_file("create pw", key_path());
    ASSERT_TRUE(back);
    EXPECT_TRUE(base::ct_equal(*back, *key));
}

// The smallest accepted length is 45: version 1, salt 16, nonce 12 and tag 16, with nothing
// encrypted. The 44-byte input has a valid version, so only its length can refuse it, and the
// 45-byte one of 255s passes the length check and fails on the version.
TEST_F(KeyFileTest, ShapeIsCheckedBeforeAnyDerivation) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* text;
    } cases[] = {
        {{}, "invalid vault key file: file too short"},
        {std::vector<std::uint8_t>(44, 1), "invalid vault key file: file too short"},
        {std::vector<std::uint8_t>(77, 2), "invalid vault key file: unsupported version: 2"},
        {std::vector<std::uint8_t>(77, 0), "invalid vault key file: unsupported version: 0"},
        {std::vector<std::uint8_t>(45, 255), "invalid vault key file: unsupported version: 255"},
        // 45 bytes with version 1 reaches the decryption: an empty key under a tag that does not verify.
        {[] {
             std::vector<std::uint8_t> v(45, 9);
             v[0] = 1;
             return v;
         }(),
         kDecryptionText},
    };
    for (const auto& c : cases) {
        auto r = open_vault_key("pw", c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.text) << c.bytes.size();
    }
}

TEST_F(KeyFileTest, DamagedFileIsTheDecryptionError) {
    auto bytes = seal_vault_key("pw", sample_key());
    ASSERT_TRUE(bytes);
    // The first and last byte of the salt, nonce, encrypted key and tag in turn. Byte 0 is left
    // out because a changed version gives a different error.
    for (std::size_t at : {1u, 16u, 17u, 28u, 29u, 60u, 61u, 76u}) {
        auto copy = *bytes;
        copy[at] ^= 0x80;
        auto r = open_vault_key("pw", copy);
        ASSERT_FALSE(r) << at;
        EXPECT_EQ(r.error().kind, CryptoError::Kind::Decryption) << at;
    }
}

TEST_F(KeyFileTest, FileErrorsAreIoErrors) {
    auto missing = read_vault_key_file("pw", dir / "nope.key");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "I/O error: No such file or directory (os error 2)");
    // Writing does not create missing parent folders; the check below makes sure that none
    // appears.
    auto no_dir = write_vault_key_file("pw", sample_key(), dir / "absent" / "vault.key");
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().kind, CryptoError::Kind::Io);
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(KeyVerifier, Is64LowerHexAndStable) {
    auto v = vault_key_verifier(sample_key());
    ASSERT_EQ(v.size(), 64u);
    EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(v, vault_key_verifier(sample_key()));
    auto other = sample_key();
    // One flipped bit in the last byte must already change the verifier, so the whole key has to
    // enter it.
    other[31] ^= 1;
    EXPECT_NE(v, vault_key_verifier(other));
}

TEST(ConstantTimeCompare, LengthsAndContents) {
    std::vector<std::uint8_t> a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
    EXPECT_TRUE(bytes_equal_constant_time(a, b));
    EXPECT_FALSE(bytes_equal_constant_time(a, c));
    // Unequal lengths compare as different even when the shorter input is a prefix of the longer.
    EXPECT_FALSE(bytes_equal_constant_time(a, d));
    EXPECT_TRUE(bytes_equal_constant_time({}, {}));
}

// 7 is the longest salt refused as too short and 8 the shortest accepted, so the pair pins the
// limit from both sides.
TEST(DeriveKey, SaltBounds) {
    std::vector<std::uint8_t> seven(7, 1);
    auto r = derive_key("pw", seven);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "key derivation failed: salt is too short");
    auto k = derive_key("pw", std::vector<std::uint8_t>(8, 1));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->size(), 32u);
}

TEST_F(KeyFileTest, RecoveryWithoutVerifierBacksUpOnceAndRewraps) {
    ASSERT_TRUE(write_vault_key_file("old", sample_key(), key_path()));
    auto original = nuvrel::testing::slurp_bytes(key_path());

    // Spaces before the text and a line ending after it, as pasting can add, must not spoil the
    // decoding.
    auto text = "  " + recovery_text_of(sample_key()) + "\r\n";
    auto key = recover_vault_key(text, "new", key_path(), std::nullopt);
    ASSERT_TRUE(key) << key.error().to_string();
    EXPECT_TRUE(base::ct_equal(*key, sample_key()));
    // Byte for byte the file sealed under the old password, which shows that the backup was taken
    // before the rewrite.
    EXPECT_EQ(nuvrel::testing::slurp_bytes(backup_path()), original);
    auto opened = read_vault_key_file("new", key_path());
    ASSERT_TRUE(opened);
    EXPECT_TRUE(base::ct_equal(*opened, sample_key()));

    // A second recovery keeps the first backup (the original file) as it was.
    ASSERT_TRUE(recover_vault_key(recovery_text_of(sample_key()), "newer", key_path(), std::nullopt));
    EXPECT_EQ(nuvrel::testing::slurp_bytes(backup_path()), original);
    EXPECT_TRUE(read_vault_key_file("newer", key_path()));
}

// The counterpart of the test above: once the verifier has confirmed the key, the old file is
// replaced without a backup.
TEST_F(KeyFileTest, RecoveryWithVerifierWritesNoBackup) {
    ASSERT_TRUE(write_vault_key_file("old", sample_key(), key_path()));
    auto verifier = vault_key_verifier(sample_key());
    auto key = recover_vault_key(recovery_text_of(sample_key()), "new", key_path(), verifier);
    ASSERT_TRUE(key) << key.error().to_string();
    EXPECT_FALSE(fs::exists(backup_path()));
    EXPECT_TRUE(read_vault_key_file("new", key_path()));
}

// Each input breaks one rule. Cutting the text to 43 characters removes its padding; the 31-byte
// key gives the length error with or without a verifier, so length is checked first; and a
// verifier cut to 63 characters shows that a matching prefix is not enough.
TEST_F(KeyFileTest, FailedRecoveriesLeaveTheKeyFileUnchanged) {
    ASSERT_TRUE(write_vault_key_file("old", sample_key(), key_path()));
    auto before = nuvrel::testing::slurp_bytes(key_path());
    auto other = sample_key();
    other[0] ^= 0xff;
    std::string short_key = base::base64_encode(std::vector<std::uint8_t>(31, 5));
    std::string verifier = vault_key_verifier(sample_key());
    struct Case {
        std::string text;
        std::optional<std::string> verifier;
        const char* error;
    } cases[] = {
        {"not base64!", std::nullopt, "invalid vault key file: invalid recovery key format"},
        {recovery_text_of(sample_key()).substr(0, 43), std::nullopt,
         "invalid vault key file: invalid recovery key format"},
        {short_key, std::nullopt, "invalid vault key file: recovery key must decode to 32 bytes, got 31"},
        {short_key, verifier, "invalid vault key file: recovery key must decode to 32 bytes, got 31"},
        {recovery_text_of(other), verifier, "invalid vault key file: recovery key does not match this vault"},
        {recovery_text_of(sample_key()), verifier.substr(0, 63),
         "invalid vault key file: recovery key does not match this vault"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> v;
        // The view points into the case's own string, which outlives the call.
        if (c.verifier) v = *c.verifier;
        auto r = recover_vault_key(c.text, "new", key_path(), v);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(nuvrel::testing::slurp_bytes(key_path()), before);
    EXPECT_FALSE(fs::exists(backup_path()));
}

// The recovery text is right in both rounds, so the missing file is the only reason to fail. An
// empty folder also rules out a stray backup or temporary file.
TEST_F(KeyFileTest, RecoveryWithoutKeyFileCreatesNothing) {
    for (bool with_verifier : {false, true}) {
        std::string verifier = vault_key_verifier(sample_key());
        std::optional<std::string_view> v;
        if (with_verifier) v = verifier;
        auto r = recover_vault_key(recovery_text_of(sample_key()), "new", key_path(), v);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "invalid vault key file: vault.key not found");
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

// The password is the same in both calls, so the vault id alone must change the key.
TEST(GroupKey, DependsOnPasswordAndVaultId) {
    auto a = derive_sync_group_key("pw", "vault-1");
    auto b = derive_sync_group_key("pw", "vault-2");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_FALSE(base::ct_equal(*a, *b));
}
