// The vault's keychain entries, the move of the older unscoped pair, the device key entry, the
// user-presence check and the keychain side of the legacy token move, on the in-memory store.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "crypto/key_files.hpp"
#include "platform/keychain.hpp"
#include "platform/user_verifier.hpp"
#include "support/fake_user_verifier.hpp"
#include "support/memory_keychain.hpp"
#include "support/temp_dir.hpp"
#include "vault/clients.hpp"
#include "vault/keychain_entries.hpp"
#include "vault/legacy_tokens.hpp"
#include "vault/vault_config.hpp"

namespace fs = std::filesystem;
using namespace nuvrel;
using namespace nuvrel::vault;
namespace nt = nuvrel::testing;

namespace {

// Makes a key of 32 equal bytes. Different values of b give keys that cannot be equal, so a master
// key stored where the group key belongs shows up in a comparison.
base::SecretBytes key_of(std::uint8_t b) {
    return base::SecretBytes(32, b);
}

std::string stored(nt::MemoryKeychain& kc, const std::string& name) {
    auto v = kc.get(name);
    return v && *v ? std::string((*v)->view()) : std::string("<none>");
}

TEST(KeychainEntries, KeysRoundTripAsPaddedBase64) {
    nt::MemoryKeychain kc;
    ASSERT_TRUE(write_master_key_entry("vid", key_of(1), kc));
    ASSERT_TRUE(write_group_key_entry("vid", key_of(2), kc));
    EXPECT_EQ(stored(kc, "master-key.vid"), base::base64_encode(std::span<const std::uint8_t>(key_of(1))));
    // The 32 key bytes make ten full groups of three, 40 characters, and the two bytes left over
    // make three characters and one padding sign: 44.
    EXPECT_EQ(stored(kc, "master-key.vid").size(), 44u);
    EXPECT_TRUE(*has_master_key_entry("vid", kc));
    EXPECT_FALSE(*has_master_key_entry("other", kc));
    auto g = read_group_key_entry("vid", kc);
    ASSERT_TRUE(g && *g);
    EXPECT_EQ(**g, key_of(2));
    // The star opens the outer result, which must be a success; the empty optional inside it is
    // what says there is no entry. An absent key is thus an answer and not an error.
    EXPECT_FALSE(*read_group_key_entry("other", kc));

    // The second round deletes entries that are already gone. It has to succeed as well, so
    // callers can delete without asking first whether there is anything to delete.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(delete_master_key_entry("vid", kc));
        EXPECT_TRUE(delete_group_key_entry("vid", kc));
    }
    EXPECT_EQ(kc.size(), 0u);
}

TEST(KeychainEntries, ErrorsCarryTheStoresOrTheDecodersMessage) {
    nt::MemoryKeychain kc;
    ASSERT_TRUE(kc.set("master-key.vid", "not base64!"));
    // The check decodes the value it finds instead of looking for the name alone. An entry that
    // holds junk therefore comes back as an error, neither as true nor as false.
    auto bad = has_master_key_entry("vid", kc);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, BiometricError::Kind::Keychain);
    EXPECT_TRUE(bad.error().to_string().starts_with("keychain error: base64 decode: ")) << bad.error().to_string();
    EXPECT_EQ(stored(kc, "master-key.vid"), "not base64!");  // left in the store

    // From here on the store refuses calls with this text. Writing and deleting both hand it
    // through behind the same prefix.
    kc.fail_with("Secret Service not reachable");
    EXPECT_EQ(write_master_key_entry("vid", key_of(1), kc).error().to_string(),
              "keychain error: Secret Service not reachable");
    EXPECT_EQ(delete_keychain_entry("x", kc).error().to_string(), "keychain error: Secret Service not reachable");
}

TEST(KeychainEntries, DisplayTexts) {
    EXPECT_EQ(BiometricError::not_available().to_string(), "biometric not available on this platform");
    EXPECT_EQ(BiometricError::auth_failed("x").to_string(), "biometric authentication failed: x");
    EXPECT_EQ(BiometricError::no_credential().to_string(), "no stored credential found");
    EXPECT_EQ(BiometricError::too_many_attempts(4).to_string(), "too many failed attempts \u2014 wait 4 seconds");
    EXPECT_EQ(BiometricError::invalid_mode("face").to_string(), "invalid biometric mode: face");
    EXPECT_EQ(BiometricError::key_mismatch().to_string(),
              "The biometric key saved on this device did not match this vault, so biometric unlock was switched "
              "off. Unlock with your password, then turn it back on in Settings \u203a Security.");
}

TEST(KeychainEntries, MoveWritesTheGivenKeysUnderTheNewIdOnlyWhenTheOldOneHasAnEntry) {
    nt::MemoryKeychain kc;
    // Without an old id, or with an old id that has no entry, the move reports false as a success
    // and writes nothing, although it was given two good keys.
    EXPECT_FALSE(*move_keychain_entries(std::nullopt, "new", key_of(1), key_of(2), kc));
    EXPECT_FALSE(*move_keychain_entries(std::string("old"), "new", key_of(1), key_of(2), kc));
    EXPECT_EQ(kc.size(), 0u);

    ASSERT_TRUE(write_master_key_entry("old", key_of(9), kc));
    ASSERT_TRUE(write_group_key_entry("old", key_of(8), kc));
    // The old entries hold keys 9 and 8, while the call passes 1 and 2. Reading 1 and 2 back under
    // the new id shows that the arguments are written and the old values are not copied; a size of
    // 2 shows that the old pair is gone.
    EXPECT_TRUE(*move_keychain_entries(std::string("old"), "new", key_of(1), key_of(2), kc));
    EXPECT_EQ(**read_keychain_entry("master-key.new", kc), key_of(1));
    EXPECT_EQ(**read_group_key_entry("new", kc), key_of(2));
    EXPECT_EQ(kc.size(), 2u);
}

class LegacyBiometricKeys : public ::testing::Test {
protected:
    // The folder must exist before write_config can put the settings into it. The verifier is made
    // from key 5, so in the tests below 5 is this vault's key and 7 belongs to another.
    void SetUp() override {
        fs::create_directories(dir.path() / ".securenotes");
        cfg.vault_id = "vault-1";
        cfg.master_key_verify = crypto::vault_key_verifier(key_of(5));
        ASSERT_TRUE(write_config(dir.path(), cfg));
    }
    nt::TempDir dir{"nuvrel-legacy"};
    VaultConfig cfg;
    nt::MemoryKeychain kc;
};

TEST_F(LegacyBiometricKeys, AMatchingPairMovesToTheVaultsEntries) {
    ASSERT_TRUE(kc.set("master-key", base::base64_encode(std::span<const std::uint8_t>(key_of(5)))));
    ASSERT_TRUE(kc.set("group-key", base::base64_encode(std::span<const std::uint8_t>(key_of(6)))));
    // The settings set up here vouch for master key 5 alone. Group key 6 has no check of its own
    // and moves on the strength of the master key stored beside it.
    auto r = migrate_legacy_biometric_keys(dir.path(), kc);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->vault_id, "vault-1");
    EXPECT_EQ(r->master_key_verify, cfg.master_key_verify);
    EXPECT_EQ(**read_keychain_entry("master-key.vault-1", kc), key_of(5));
    EXPECT_EQ(**read_group_key_entry("vault-1", kc), key_of(6));
    EXPECT_EQ(stored(kc, "master-key"), "<none>");
    EXPECT_EQ(stored(kc, "group-key"), "<none>");
}

TEST_F(LegacyBiometricKeys, AForeignPairOrAMissingVerifierLeavesTheStoreAlone) {
    const std::string foreign = base::base64_encode(std::span<const std::uint8_t>(key_of(7)));
    ASSERT_TRUE(kc.set("master-key", foreign));
    // A key that fails the verifier is no error for the caller: the call succeeds and the entry
    // stays where it was, under its old name.
    ASSERT_TRUE(migrate_legacy_biometric_keys(dir.path(), kc));
    EXPECT_EQ(stored(kc, "master-key"), foreign);
    EXPECT_EQ(kc.size(), 1u);

    cfg.master_key_verify.reset();
    ASSERT_TRUE(write_config(dir.path(), cfg));
    ASSERT_TRUE(kc.set("master-key", base::base64_encode(std::span<const std::uint8_t>(key_of(5)))));
    // Now the stored key is the right one, but the settings no longer hold a verifier to prove it.
    // The entry stays, and the result shows that no verifier is made up from the unproven key.
    auto r = migrate_legacy_biometric_keys(dir.path(), kc);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->master_key_verify);
    EXPECT_EQ(kc.size(), 1u);
}

TEST_F(LegacyBiometricKeys, AVaultWithoutIdGetsOneSavedFirstAndStoreErrorsOnlyLog) {
    cfg.vault_id.reset();
    ASSERT_TRUE(write_config(dir.path(), cfg));
    // The store fails only after the settings are written, so the new id can still reach the disk.
    // The id returned must equal the one read back, or the caller would go on with an id the next
    // start does not know.
    kc.fail_with("store down");
    auto r = migrate_legacy_biometric_keys(dir.path(), kc);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->vault_id.size(), 36u);
    EXPECT_EQ(read_config(dir.path()).vault_id, r->vault_id);
}

TEST(UserVerification, OutcomesMapToSuccessOrAuthFailed) {
    nt::FakeUserVerifier v;
    v.is_available = false;
    EXPECT_FALSE(user_verification_available(v));
    v.is_available = true;
    EXPECT_TRUE(user_verification_available(v));
    EXPECT_TRUE(request_user_verification("Unlock Nuvrel", v));
    EXPECT_EQ(v.last_prompt, "Unlock Nuvrel");
    v.answer = platform::Verification::NotVerified;
    EXPECT_EQ(request_user_verification("p", v).error().to_string(),
              "biometric authentication failed: verification denied");
    // The answer is still NotVerified from the step before, yet the message names the device
    // failure: a failed check is reported with its own text, ahead of any verdict.
    v.failure = "device busy";
    EXPECT_EQ(request_user_verification("p", v).error().to_string(), "biometric authentication failed: device busy");
    // This platform has no verifier of its own.
    platform::set_user_verifier_for_test(nullptr);
    EXPECT_FALSE(user_verification_available());
}

TEST(DeviceKeyEntry, EachEnsureMakesANewKeyAndReplacesTheStoredOne) {
    nt::MemoryKeychain kc;
    auto first = ensure_device_key("token", "dev1", kc);
    ASSERT_TRUE(first) << first.error().message;
    auto second = ensure_device_key("token", "dev1", kc);
    ASSERT_TRUE(second);
    EXPECT_NE(first->public_key_b64, second->public_key_b64);
    EXPECT_EQ(kc.size(), 1u);
    // Both calls used the same name, so one entry is left. The public key parsed from it must be
    // the second one, which proves that the stored key was replaced and not just a new one handed
    // out.
    auto read = read_device_key("token", "dev1", kc);
    ASSERT_TRUE(read);
    auto pk = parse_device_key(**read);
    ASSERT_TRUE(pk && *pk);
    EXPECT_EQ(**pk, second->public_key_b64);
    EXPECT_EQ((*read)->account_token.view(), "token");

    auto none = read_device_key("token", "dev2", kc);
    // A device without an entry reads as a success with no key in it, and parsing that gives an
    // empty optional. Callers can tell "no key yet" from "broken key" this way.
    ASSERT_TRUE(none);
    EXPECT_FALSE((*none)->device_key);
    EXPECT_FALSE(*parse_device_key(**none));

    // The value is valid base64, so the read gets through and the fault appears only in parsing,
    // where the bytes turn out not to be a PKCS#8 key.
    ASSERT_TRUE(kc.set("device-key.dev3", base::base64_encode(std::string_view("garbage"))));
    auto junk = read_device_key("t", "dev3", kc);
    ASSERT_TRUE(junk);
    EXPECT_EQ(parse_device_key(**junk).error().message,
              "device key: invalid vault key file: device key is not a valid Ed25519 PKCS#8 key");

    kc.fail_with("store down");
    EXPECT_EQ(ensure_device_key("t", "dev1", kc).error().message, "device key (keychain): keychain error: store down");
    EXPECT_EQ(read_device_key("t", "dev1", kc).error().message, "device key (keychain): keychain error: store down");
}

class KeychainLegacyTokens : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir.path() / ".securenotes"); }
    nt::TempDir dir{"nuvrel-tokens"};
    nt::MemoryKeychain kc;
};

TEST_F(KeychainLegacyTokens, NothingToMoveTouchesNeitherRegistryNorLock) {
    VaultConfig cfg;
    cfg.vault_id = "v";
    cfg.local_api_notes_token = "";
    auto n = migrate_legacy_api_tokens(dir.path(), cfg, kc);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    // Neither file may appear: the function finds that there is nothing to move before it takes
    // the lock or writes a registry.
    EXPECT_FALSE(fs::exists(clients_path(dir.path())));
    EXPECT_FALSE(fs::exists(dir.path() / ".securenotes" / "clients.lock"));
}

TEST_F(KeychainLegacyTokens, KeychainSlotsAreReadOnlyWithAVaultIdAndCleanedAfterTheMove) {
    ASSERT_TRUE(kc.set(keychain_api_token_entry("v", KeychainTokenSlot::Secrets), "nvrs_from_keychain"));
    ASSERT_TRUE(kc.set(keychain_api_token_entry("v", KeychainTokenSlot::Cli), "cli_token"));
    EXPECT_EQ(keychain_api_token_entry("v", KeychainTokenSlot::Legacy), "api-token.legacy.v");

    VaultConfig no_id;  // no vault id: the keychain is not consulted
    EXPECT_EQ(*migrate_legacy_api_tokens(dir.path(), no_id, kc), 0u);

    VaultConfig cfg;
    cfg.vault_id = "v";
    // Two keychain entries are set, yet the count is 1, because the Cli slot is not among those
    // the move reads. The Secrets entry is deleted once its hash is in the registry.
    auto n = migrate_legacy_api_tokens(dir.path(), cfg, kc);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
    auto reg = load_client_registry(dir.path());
    ASSERT_EQ(reg->clients.size(), 1u);
    EXPECT_EQ(reg->clients[0].token_hash, token_hash("nvrs_from_keychain"));
    EXPECT_FALSE(*read_cli_token("v", KeychainTokenSlot::Secrets, kc));
    EXPECT_EQ((*read_cli_token("v", KeychainTokenSlot::Cli, kc))->view(), "cli_token");  // not a legacy slot
}

TEST_F(KeychainLegacyTokens, AnUnreachableKeychainLeavesTheSettingsValues) {
    kc.fail_with("no bus");
    VaultConfig cfg;
    cfg.vault_id = "v";
    cfg.local_api_token = "old";
    // The failing keychain does not fail the call; the token from the settings still moves and is
    // counted. The settings object is changed in place, so the caller must save it for the removal
    // to last.
    auto n = migrate_legacy_api_tokens(dir.path(), cfg, kc);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
    EXPECT_FALSE(cfg.local_api_token);
    EXPECT_EQ(load_client_registry(dir.path())->clients[0].name, "Legacy token (before 3.3.7)");
}

}  // namespace
