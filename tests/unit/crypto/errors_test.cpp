// Every error this module reports, each produced by its own case, with its exact display text.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <optional>

#include "base/base64.hpp"
#include "crypto/device_key.hpp"
#include "crypto/key_files.hpp"
#include "crypto/random_source.hpp"
#include "crypto/sealed.hpp"
#include "crypto_test_util.hpp"
#include "support/temp_dir.hpp"
#include "support/write_faults.hpp"

using namespace nuvrel;
using namespace nuvrel::crypto;
namespace fs = std::filesystem;

namespace {

// Drops the value type of a result, so that calls returning keys, strings or byte buffers all fit
// the one function type in the case table. A success becomes nullopt, which the loop reports as a
// case that did not fail.
template <class T>
std::optional<CryptoError> error_of(const std::expected<T, CryptoError>& r) {
    if (r) return std::nullopt;
    return r.error();
}

// An address range longer than 4294967295 bytes that is never touched (the length check comes first).
struct HugeRange {
    // 4294967296 + 1 = 4294967297, two more than the largest accepted length. This needs a 64-bit
    // size_t.
    static constexpr std::size_t kLen = (std::size_t{1} << 32) + 1;
    // Anonymous and unreserved, so the range takes up addresses but no real memory as long as
    // nobody reads it. A failed mapping gives MAP_FAILED rather than null, hence the checks
    // against that value.
    void* p = mmap(nullptr, kLen, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // The object owns its mapping, and a copy would unmap it a second time; the cases therefore
    // capture it by reference.
    ~HugeRange() {
        if (p != MAP_FAILED) munmap(p, kLen);
    }
    std::span<const std::uint8_t> span() const { return {static_cast<const std::uint8_t*>(p), kLen}; }
};

}  // namespace

// Builds one valid key file, then runs a table of calls that must each fail with an exact text.
// The cases share that file and run in table order, so none of them may change it; the checks
// after the loop confirm this.
TEST(CryptoErrorTexts, EveryCaseGivesItsText) {
    nuvrel::testing::TempDir dir{"nuvrel-crypto-errors"};
    // The lengths are the valid ones for a key, a salt and a nonce. The 16-byte salt also serves
    // as a key of the wrong length, and the key as arbitrary data that is neither a sealed
    // attachment, a wrapped key nor a device key.
    const std::vector<std::uint8_t> key(32, 3), salt(16, 4), nonce(12, 5);
    // This is the true recovery text for key_file, so a recovery case that uses it fails for its
    // own reason and not because of the text.
    const std::string recovery = base::base64_encode(key);
    const fs::path key_file = dir / "vault.key";
    ASSERT_TRUE(write_vault_key_file("pw", key, key_file));
    HugeRange huge;
    ASSERT_NE(huge.p, MAP_FAILED);

    struct Case {
        const char* name;
        // The call is deferred, so that a fault set up inside it covers that case alone. The
        // lambdas capture the locals above by reference and must not outlive this test.
        std::function<std::optional<CryptoError>()> run;
        const char* text;
    };
    const Case cases[] = {
        {"password too long", [&] { return error_of(derive_key(huge.span(), salt)); },
         "key derivation failed: password is too long"},
        {"salt too short", [&] { return error_of(derive_key("pw", std::vector<std::uint8_t>(7))); },
         "key derivation failed: salt is too short"},
        {"salt too long", [&] { return error_of(derive_key("pw", huge.span())); },
         "key derivation failed: salt is too long"},
        {"device key without random",
         [&] {
             // The return value is built before f is destroyed, so the failure covers the whole
             // call and the guard is gone when the next case starts.
             crypto::testing::ScopedRandomFailure f;
             return error_of(generate_device_key());
         },
         "key derivation failed: device key generation failed"},

        {"seal with a short key", [&] { return error_of(aead_seal(salt, nonce, {}, key)); },
         "encryption failed: invalid key"},
        {"seal with a malformed nonce",
         [&] { return error_of(aead_seal(key, std::vector<std::uint8_t>(11), {}, key)); },
         "encryption failed: seal failed"},
        {"value without random",
         [&] {
             crypto::testing::ScopedRandomFailure f;
             return error_of(encrypt_to_base64(key, "v"));
         },
         "encryption failed: nonce generation failed"},
        {"attachment without random",
         [&] {
             crypto::testing::ScopedRandomFailure f;
             return error_of(seal_attachment(key, key));
         },
         "encryption failed: nonce generation failed"},
        {"wrap without random",
         [&] {
             crypto::testing::ScopedRandomFailure f;
             return error_of(wrap_master_key(key, key));
         },
         "encryption failed: nonce generation failed"},
        {"master key without random",
         [&] {
             crypto::testing::ScopedRandomFailure f;
             return error_of(generate_master_key());
         },
         "encryption failed: master key generation failed"},
        {"create key file without random",
         [&] {
             // The master key is drawn before the salt, so its text is the one reported here.
             // Writing a key that already exists, as in the next case, gets as far as the salt.
             crypto::testing::ScopedRandomFailure f;
             return error_of(create_vault_key_file("pw", dir / "new.key"));
         },
         "encryption failed: master key generation failed"},
        {"key file without random",
         [&] {
             crypto::testing::ScopedRandomFailure f;
             return error_of(write_vault_key_file("pw", key, dir / "x.key"));
         },
         "encryption failed: salt generation failed"},

        {"wrong password", [&] { return error_of(read_vault_key_file("wrong", key_file)); },
         "decryption failed \xE2\x80\x94 wrong password or corrupted data"},
        {"open with a short key", [&] { return error_of(aead_open(salt, nonce, {}, key)); },
         "decryption failed \xE2\x80\x94 wrong password or corrupted data"},

        {"key file too short", [&] { return error_of(open_vault_key("pw", std::vector<std::uint8_t>(44, 1))); },
         "invalid vault key file: file too short"},
        {"key file version", [&] { return error_of(open_vault_key("pw", std::vector<std::uint8_t>(77, 2))); },
         "invalid vault key file: unsupported version: 2"},
        {"recovery not base64", [&] { return error_of(recover_vault_key("%%%", "new", key_file, std::nullopt)); },
         "invalid vault key file: invalid recovery key format"},
        {"recovery of 31 bytes",
         [&] {
             // 31 zero bytes encode to well-formed base64, so the text passes the format check and
             // is refused for its length.
             return error_of(
                 recover_vault_key(base::base64_encode(std::vector<std::uint8_t>(31)), "new", key_file, std::nullopt));
         },
         "invalid vault key file: recovery key must decode to 32 bytes, got 31"},
        {"recovery of another vault",
         [&] {
             // The recovery text decodes to 32 bytes of 3, while the verifier belongs to 32 bytes
             // of 9. Format and length are right, so only the verifier check can refuse it.
             return error_of(
                 recover_vault_key(recovery, "new", key_file, vault_key_verifier(std::vector<std::uint8_t>(32, 9))));
         },
         "invalid vault key file: recovery key does not match this vault"},
        {"recovery without key file",
         [&] { return error_of(recover_vault_key(recovery, "new", dir / "missing.key", std::nullopt)); },
         "invalid vault key file: vault.key not found"},
        {"recovery backup unwritable",
         [&] {
             // The backup is written before the key file is replaced, so the fault strikes there
             // first and the old key file survives. Passing no verifier matters: with a matching
             // one no backup is made.
             nuvrel::testing::ScopedWriteFault fault(nuvrel::testing::WriteFault::ZeroBytes);
             return error_of(recover_vault_key(recovery, "new", key_file, std::nullopt));
         },
         "invalid vault key file: could not back up vault.key: failed to write whole buffer"},
        {"not a sealed attachment", [&] { return error_of(open_sealed_attachment(key, key)); },
         "invalid vault key file: not a sealed attachment"},
        {"not a wrapped key", [&] { return error_of(open_wrapped_key(key, key)); },
         "invalid vault key file: not a wrapped key"},
        {"device key unusable", [&] { return error_of(sign_with_device_key(key, key)); },
         "invalid vault key file: device key is not a valid Ed25519 PKCS#8 key"},

        {"key file unreadable", [&] { return error_of(read_vault_key_file("pw", dir / "absent.key")); },
         "I/O error: No such file or directory (os error 2)"},
        {"key file unwritable",
         [&] {
             // EIO is 5 on Linux, which is where the number in the expected text comes from.
             nuvrel::testing::ScopedWriteFault fault(nuvrel::testing::WriteFault::Fail, EIO);
             return error_of(write_vault_key_file("pw", key, dir / "io.key"));
         },
         "I/O error: Input/output error (os error 5)"},

        {"value base64", [&] { return error_of(decrypt_value(key, "Zm8")); }, "base64 decode error: Invalid padding"},
    };
    for (const auto& c : cases) {
        // Each case runs once, and its error is kept for both checks. The first must be an ASSERT,
        // because reading the text of an empty optional would be undefined.
        auto e = c.run();
        ASSERT_TRUE(e.has_value()) << c.name << " did not fail";
        EXPECT_EQ(e->to_string(), c.text) << c.name;
    }
    // Failed writes leave nothing behind; the failed backup left the key file as it was.
    EXPECT_TRUE(read_vault_key_file("pw", key_file));
    // io.key failed while being written; x.key and new.key failed earlier, for want of random
    // bytes. None of the three may exist, not even as an empty file.
    EXPECT_FALSE(fs::exists(dir / "io.key"));
    EXPECT_FALSE(fs::exists(dir / "x.key"));
    EXPECT_FALSE(fs::exists(dir / "new.key"));
    // Covers the failed backup write, and also the recoveries on the same key file that were
    // refused before a backup was due.
    EXPECT_FALSE(fs::exists(dir / "vault.key.recovery.bak"));
}
