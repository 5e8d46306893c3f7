// Biometric unlock, the master password change and confirmation, and the recovery key, on a
// vault made by the creation routine, the in-memory keychain and a scripted verifier.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/base64.hpp"
#include "crypto/key_files.hpp"
#include "platform/keychain.hpp"
#include "platform/user_verifier.hpp"
#include "support/fake_user_verifier.hpp"
#include "support/files.hpp"
#include "support/memory_keychain.hpp"
#include "support/temp_dir.hpp"
#include "vault/biometric.hpp"
#include "vault/brute_force.hpp"
#include "vault/init.hpp"
#include "vault/password.hpp"
#include "vault/recovery.hpp"
#include "vault/unlock.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"
#include "vault_test_util.hpp"

using nuvrel::testing::slurp;

namespace fs = std::filesystem;
using namespace nuvrel;
using namespace nuvrel::vault;
namespace nt = nuvrel::testing;
using vault::test::kPassword;

namespace {

// Gives each test a newly created vault, still open in `state`, and its recovery key. `services`
// and `env` point to the same two fakes, so what enrolment stores is what a later unlock finds,
// and a test can script the verifier's answer for both.
class KeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto rk = create_vault(state, nullptr, nullptr, base::SecretString(kPassword), dir.path().string());
        // A fatal failure here keeps the test body from running, so the tests may take the open
        // vault for granted.
        ASSERT_TRUE(rk);
        recovery = std::string(rk->view());
        services.keychain = &keychain;
        services.verifier = &verifier;
        env = BiometricEnv{&keychain, &verifier};
    }
    // Counts for the fixture's own `state`. Tests that unlock through a second `VaultState` read
    // the counter of that one instead.
    std::uint32_t failures() {
        return *state.brute_force.with([](BruteForceGuard& b) { return b.failed_attempts; });
    }
    // Read from the settings on disk at each call; the keychain entries are looked up under this
    // id.
    std::string vault_id() { return *read_config(dir.path()).vault_id; }

    nt::TempDir dir;
    VaultState state;
    std::string recovery;
    nt::MemoryKeychain keychain;
    nt::FakeUserVerifier verifier;
    UnlockServices services;
    BiometricEnv env;
};

TEST_F(KeysTest, EnrolmentChecksTheModeTheOpenVaultAndTheKey) {
    // "disabled" is a value the settings can hold, but not one that can be enrolled. Without a
    // mode, enrolment takes "primary".
    EXPECT_EQ(biometric_enroll(state, std::string("disabled"), env).error().to_string(),
              "invalid biometric mode: disabled");
    ASSERT_TRUE(biometric_enroll(state, std::nullopt, env));
    EXPECT_EQ(read_config(dir.path()).biometric_mode, "primary");
    EXPECT_EQ(verifier.last_prompt, "Nuvrel wants to enable biometric unlock");
    EXPECT_TRUE(biometric_enrolled(dir.path().string(), env));
    EXPECT_EQ(*biometric_status(state), "primary");

    // Clearing the keys locks the vault but does not close it. Enrolment needs the keys and fails,
    // while switching biometrics off needs none and still removes the keychain entries and updates
    // the settings.
    ASSERT_TRUE(state.clear_keys());
    EXPECT_EQ(biometric_enroll(state, std::nullopt, env).error().to_string(),
              "biometric authentication failed: vault is locked");
    ASSERT_TRUE(biometric_disable(state, env));
    EXPECT_EQ(keychain.size(), 0u);
    EXPECT_EQ(read_config(dir.path()).biometric_mode, "disabled");

    // With no vault open, enrolment gives a different reason than for a locked one, switching off
    // succeeds with nothing to do, and the status reports a locked vault.
    VaultState none;
    EXPECT_EQ(biometric_enroll(none, std::nullopt, env).error().to_string(),
              "biometric authentication failed: no vault is open");
    EXPECT_TRUE(biometric_disable(none, env));
    EXPECT_EQ(biometric_status(none).error().to_string(), "biometric authentication failed: vault is locked");
}

TEST_F(KeysTest, UnlockRefusesAKeyNothingTiesToTheVault) {
    ASSERT_TRUE(biometric_enroll(state, std::nullopt, env));
    VaultConfig cfg = read_config(dir.path());
    // The entries stay in the keychain, but without the stored verifier nothing shows that the key
    // found there belongs to this vault.
    cfg.master_key_verify.reset();
    ASSERT_TRUE(write_config(dir.path(), cfg));

    VaultState fresh;
    auto r = biometric_unlock(fresh, dir.path().string(), services);
    ASSERT_FALSE(r);
    // The answer is the one for a missing credential. The key is not kept in the state, and the
    // attempt counts as a failed one.
    EXPECT_EQ(r.error().to_string(), "no stored credential found");
    EXPECT_FALSE(fresh.get_master_key());
    EXPECT_EQ(*fresh.brute_force.with([](BruteForceGuard& b) { return b.failed_attempts; }), 1u);
}

TEST_F(KeysTest, UnlockTakesTheKeysBackAfterTheCheck) {
    ASSERT_TRUE(biometric_enroll(state, std::nullopt, env));
    const auto master = *state.get_master_key();

    // Starts without path or keys, and no password is passed below, so the keys it holds at the
    // end can only have come from the keychain.
    VaultState fresh;
    // The fake refuses first and agrees later, which shows that a denied check does not spoil the
    // stored entries.
    verifier.answer = platform::Verification::NotVerified;
    EXPECT_EQ(biometric_unlock(fresh, dir.path().string(), services).error().to_string(),
              "biometric authentication failed: verification denied");
    EXPECT_EQ(verifier.last_prompt, "Unlock Nuvrel vault");
    verifier.answer = platform::Verification::Verified;
    ASSERT_TRUE(biometric_unlock(fresh, dir.path().string(), services));
    EXPECT_EQ(*fresh.get_master_key(), master);
    EXPECT_EQ(*fresh.get_group_key(), *state.get_group_key());
    EXPECT_EQ(fresh.get_vault_path(), dir.path());
    // The successful unlock leaves the counter at zero, even after the denied attempt.
    EXPECT_EQ(*fresh.brute_force.with([](BruteForceGuard& b) { return b.failed_attempts; }), 0u);
}

TEST_F(KeysTest, PasswordChangeRewrapsTheSameKey) {
    const fs::path key_file = dir / ".securenotes" / "vault.key";
    PasswordChangeServices s;
    s.keychain = &keychain;
    EXPECT_EQ(change_master_password(state, base::SecretString(kPassword), base::SecretString("elevenchars"), s)
                  .error()
                  .to_string(),
              "password too short: minimum 12 characters required");
    // The new password's length is checked before the old password is tried, so a new one that is
    // too short costs no attempt.
    EXPECT_EQ(failures(), 0u);

    const std::string before = slurp(key_file);
    // "twelve chars" is exactly 12 characters long and passes the length check, which leaves the
    // wrong current password as the cause of the failure.
    auto wrong =
        change_master_password(state, base::SecretString("not the password"), base::SecretString("twelve chars"), s);
    EXPECT_EQ(wrong.error().to_string(), "crypto error: decryption failed \u2014 wrong password or corrupted data");
    // The key file must be untouched byte for byte, or a mistyped password could lock the user
    // out.
    EXPECT_EQ(slurp(key_file), before);
    EXPECT_EQ(failures(), 1u);

    // Multi-byte characters count once each; biometrics off: no keychain entry is written.
    const std::string next = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
    ASSERT_TRUE(change_master_password(state, base::SecretString(kPassword), base::SecretString(next), s));
    // The change succeeded with the right password, which clears the failure counted just before.
    EXPECT_EQ(failures(), 0u);
    EXPECT_EQ(keychain.size(), 0u);
    // The new password opens the file and yields the same master key, so values encrypted earlier
    // stay readable.
    EXPECT_EQ(*crypto::read_vault_key_file(next, key_file), *state.get_master_key());
    // The group key, unlike the master key, is derived from the password and the vault id. It
    // changes with the password, and the open state must already hold the new one.
    EXPECT_EQ(*state.get_group_key(), *crypto::derive_sync_group_key(next, vault_id()));

    // Biometrics on: both entries follow, even when absent before.
    VaultConfig cfg = read_config(dir.path());
    // The mode is set by hand without enrolling, so the keychain is still empty when the password
    // changes.
    cfg.biometric_mode = "primary";
    ASSERT_TRUE(write_config(dir.path(), cfg));
    ASSERT_TRUE(change_master_password(state, base::SecretString(next), base::SecretString(kPassword), s));
    EXPECT_TRUE(*has_master_key_entry(vault_id(), keychain));
    // Two steps of unwrapping: the first for the result of the call, the second for the entry,
    // which may be absent.
    EXPECT_EQ(**read_group_key_entry(vault_id(), keychain), *state.get_group_key());

    // A wrong confirmation raises the counter to 1, and the right one sets it back to 0, just as
    // with a password change.
    EXPECT_EQ(verify_password(state, base::SecretString("nope nope nope")).error().to_string(), "incorrect password");
    EXPECT_EQ(failures(), 1u);
    EXPECT_TRUE(verify_password(state, base::SecretString(kPassword)));
    EXPECT_EQ(failures(), 0u);

    // Stands for a sync that cannot be reached once the new password is in force.
    s.notify_password_changed = []() -> std::expected<void, std::string> {
        return std::unexpected(std::string("offline"));
    };
    auto rekey = change_master_password(state, base::SecretString(kPassword), base::SecretString(next), s);
    // An error is returned although the change went through. The message says so, and the key file
    // must open with the new password, so callers may not read this error as "nothing changed".
    EXPECT_TRUE(
        rekey.error().to_string().starts_with("Your password was changed. Sync could not be re-keyed under "
                                              "it (offline)."));
    EXPECT_TRUE(crypto::read_vault_key_file(next, key_file));
}

TEST_F(KeysTest, ProbeSamplesOnlyTheVaultsOwnValues) {
    const auto master = *state.get_master_key();
    // A key of the right length that is not this vault's.
    const base::SecretBytes other(32, 7);
    // Builds a stored value the way the vault writes it: a prefix, then the base64 text encrypted
    // under the given key.
    auto enc_line = [](std::span<const std::uint8_t> key) {
        return "enc:v1:" + *crypto::encrypt_to_base64(key, "value");
    };
    const std::string head =
        "---\nid: p1\ntitle: t\ncreated_at: 2025-01-01T00:00:00Z\nupdated_at: 2025-01-01T00:00:00Z\n---\n";
    // Nothing sampled yet: any key is accepted.
    EXPECT_TRUE(probe_recovery_key(dir.path(), other));

    // Values where the probe must not look: private folders, dot folders, _media, ".MD" files.
    fs::create_directories(dir / ".hidden");
    fs::create_directories(dir / "notes/_media");
    // These three hold values under `other`. Were they sampled, `other` would open them and the
    // refusal at the end could be missed.
    std::ofstream(dir / ".hidden/a.md") << head << enc_line(other) << "\n";
    std::ofstream(dir / "notes/_media/b.md") << head << enc_line(other) << "\n";
    std::ofstream(dir / "notes/c.MD") << head << enc_line(other) << "\n";
    EXPECT_TRUE(probe_recovery_key(dir.path(), other));

    // A field whose value alone is stored encrypted is a sample.
    std::ofstream(dir / "notes/d.md") << head << ":::secret[x]\npassword: " << enc_line(master) << "\n:::\n";
    // The field in `d.md` is now the one sample, and the master key opens it.
    EXPECT_TRUE(probe_recovery_key(dir.path(), master));
    // `other` opens the three values placed above but not this field, so it is refused.
    EXPECT_EQ(probe_recovery_key(dir.path(), other).error().to_string(),
              "crypto error: invalid vault key file: recovery key does not open this vault's secrets");
}

TEST_F(KeysTest, RecoveryFileAndNameAreLaidOutExactly) {
    const std::string text = recovery_key_file_text("/home/u/Work Vault", "7 March 2025", recovery);
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    // The text ends in a line feed, and `getline` gives no empty line after it. The indexes below
    // start at 0, so `lines[12]` is the thirteenth line.
    ASSERT_EQ(lines.size(), 28u);
    EXPECT_EQ(lines[1], std::string(19, '='));
    EXPECT_EQ(lines[12], "Vault:    /home/u/Work Vault");
    EXPECT_EQ(lines[13], "Saved:    7 March 2025");
    EXPECT_EQ(lines[14], "App:      Nuvrel 4.2.0");
    EXPECT_EQ(lines[18], "    " + recovery);
    EXPECT_EQ(lines[23], "  2. Click \"Forgot password?\" on the unlock screen.");
    EXPECT_TRUE(text.ends_with("valid after a password reset.\n"));

    // The day carries no leading zero: "7 March 2025" matches, "07 March 2025" does not.
    EXPECT_TRUE(std::regex_match(local_date_text(), std::regex("[1-9][0-9]? [A-Z][a-z]+ [0-9]{4}")));
    EXPECT_EQ(recovery_key_filename("/data/Work Vault"),
              "Nuvrel Recovery Key - Work Vault - " + local_date_text() + ".txt");
    // The vault's name is the last part of its path. The root has none, so "Vault" stands in.
    EXPECT_EQ(recovery_key_filename("/"), "Nuvrel Recovery Key - Vault - " + local_date_text() + ".txt");

    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/./b/../c", "/a/c"}, {"/a/b/../../..", "/"}, {"a/../../b", "../b"}, {"/v/sub/../key.txt", "/v/key.txt"}};
    // The path is worked out as text, without asking the disk. In "/a/b/../../.." two steps up
    // remove `b` and `a`, and the third is dropped at the root. In "a/../../b" the first step
    // removes `a`, while the second has nothing left to remove and stays, giving "../b".
    for (const auto& c : cases) EXPECT_EQ(normalize_path_lexically(c.in), fs::path(c.out)) << c.in;
}

}  // namespace
