// The restore commands and the vault-id adoption through the dispatcher, without a service:
// what each refuses before it makes or changes anything, and the events the adoption sends.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "commands/dispatcher.hpp"
#include "commands/states.hpp"
#include "commands/sync_engine.hpp"
#include "crypto/key_files.hpp"
#include "crypto/sealed.hpp"
#include "support/command_fixture.hpp"
#include "support/memory_keychain.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_state.hpp"
#include "vault/brute_force.hpp"
#include "vault/init.hpp"
#include "vault/vault_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvrel::commands;
using nuvrel::base::SecretBytes;
using Json = nlohmann::json;

// Calls the restore, adoption and password commands by name and checks the exact JSON they answer,
// then the vault folder for what they did or did not write. open_vault() makes a real vault and
// puts its keys in the vault state, and single tests then spoil one thing, such as a key, the
// settings or the password. The progress events show how far a command got when two refusals have
// the same text. An in-memory keychain stands in for the system's for the length of each test.
constexpr const char* kPassword = "correct horse battery";
// Holds its own quotes because it is compared with the raw JSON reply, not with a parsed string.
const std::string kNeedsUnlock =
    "\"sync needs a password unlock \u2014 please lock the vault and unlock with your password once to continue "
    "syncing\"";

struct RestoreEvents : nuvrel::base::EventSink {
    std::mutex m;
    std::vector<std::string> stages;
    void emit(std::string_view event, std::string_view payload) override {
        std::lock_guard g(m);
        // Reads the stage out of every payload, so an event without a string under "stage" throws
        // here instead of being passed over.
        stages.push_back(std::string(event) + " " + Json::parse(payload)["stage"].get<std::string>());
    }
};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string.
std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class RestoreCommandsTest : public ::testing::Test {
protected:
    // The default keychain is global to the process, so it has to be replaced before the first
    // command of the test runs.
    void SetUp() override { nuvrel::platform::set_default_keychain_for_test(&keychain_); }
    void TearDown() override {
        // The engine is retired while the test keychain is still in place; the global pointer is
        // cleared afterwards, before keychain_ itself is destroyed.
        retire_sync_engine(*slots_);
        nuvrel::platform::set_default_keychain_for_test(nullptr);
    }
    Reply call(std::string_view name, const Json& args) { return commands_.call(name, args.dump()); }
    // A vault made with the password, open with its keys as an unlock leaves it.
    SecretBytes open_vault() {
        auto made = nuvrel::vault::init_vault(dir_.path(), kPassword, std::nullopt);
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return
        // void.
        EXPECT_TRUE(made);
        // A copy for the caller, so that a test can swap the key in memory for another and later
        // put the real one back.
        SecretBytes master = made->master_key;
        EXPECT_TRUE(vault_->set_vault_path(dir_.path()));
        EXPECT_TRUE(vault_->set_master_key(made->master_key));
        // The group key can be any 32 bytes here; it is there so that the vault counts as open
        // with all its keys.
        EXPECT_TRUE(vault_->set_group_key(SecretBytes(32, 1)));
        // Loads the record of failed attempts from this folder; the password check of the adoption
        // counts in it.
        nuvrel::vault::load_brute_force(vault_->brute_force, dir_.path(), vault_->clock());
        return master;
    }
    std::vector<std::string> stages() {
        std::lock_guard g(events_->m);
        return events_->stages;
    }

    nuvrel::testing::MemoryKeychain keychain_;
    // Declared before the command fixture, which takes this sink when it is built.
    std::shared_ptr<RestoreEvents> events_ = std::make_shared<RestoreEvents>();
    nuvrel::testing::CommandFixture commands_{events_};
    std::shared_ptr<VaultState> vault_ = commands_.manage(std::make_shared<VaultState>());
    std::shared_ptr<SyncV2Managed> slots_ = commands_.manage(std::make_shared<SyncV2Managed>());
    nuvrel::testing::TempDir dir_{"nuvrel-restore-cmd"};
};

const Json kAttach = {
    {"deviceId", "dev"}, {"groupId", "g"}, {"serverUrl", "http://127.0.0.1:9/"}, {"accountToken", "t"}};

TEST_F(RestoreCommandsTest, AttachingAndAdoptingNeedAVaultOpenWithItsKeys) {
    for (const auto& [name, args] : std::vector<std::pair<const char*, Json>>{
             {"restore_setup_sync", kAttach}, {"sync_v2_adopt_account_vault", {{"password", kPassword}}}}) {
        // With no vault at all both commands say that sync is not configured; with a path but no
        // keys, further down, they ask for an unlock instead.
        EXPECT_EQ(call(name, args).json, R"("sync not configured")") << name;
    }
    ASSERT_TRUE(vault_->set_vault_path(dir_.path()));
    for (const auto& [name, args] : std::vector<std::pair<const char*, Json>>{
             {"restore_setup_sync", kAttach}, {"sync_v2_adopt_account_vault", {{"password", kPassword}}}}) {
        EXPECT_EQ(call(name, args).json, kNeedsUnlock) << name;
    }
    EXPECT_TRUE(stages().empty());
    // The folder was never initialised as a vault, so anything found under this name would have
    // been made by a refused command.
    EXPECT_FALSE(fs::exists(dir_ / ".securenotes"));
}

TEST_F(RestoreCommandsTest, AttachingLeavesSettingsThatAreNoObjectAsTheyAre) {
    open_vault();
    const fs::path config = dir_ / ".securenotes/config.json";
    { std::ofstream(config, std::ios::trunc) << "[\"not\", \"settings\"]"; }
    Reply r = call("restore_setup_sync", kAttach);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, R"("parse config: the settings are a JSON array, not an object; they were left as they are")");
    EXPECT_EQ(text_of(config), "[\"not\", \"settings\"]");
    // Neither the sync state nor the token is left behind, so a refused attach does not leave the
    // vault half linked.
    EXPECT_FALSE(fs::exists(dir_ / ".securenotes/sync.json"));
    EXPECT_FALSE(fs::exists(dir_ / ".securenotes/account-token"));
}

TEST_F(RestoreCommandsTest, AdoptionChecksThePasswordThroughTheAttemptGate) {
    SecretBytes master = open_vault();
    Reply wrong = call("sync_v2_adopt_account_vault", {{"password", "not the right password"}});
    EXPECT_EQ(wrong.json, R"("That is not this vault's master password")");
    // The account stage is absent: a wrong password ends the adoption before the account is asked.
    EXPECT_EQ(stages(), std::vector<std::string>{"vault-identity-progress checking-password"});
    // Reads the count from the file rather than from memory, so it shows that the failed attempt
    // was saved.
    auto record = nuvrel::vault::parse_brute_force(text_of(nuvrel::vault::brute_force_path(dir_.path())));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->failed_attempts, 1u);

    // The right password for a key file that is not the vault in memory; the count is cleared.
    ASSERT_TRUE(vault_->set_master_key(SecretBytes(32, 9)));
    EXPECT_EQ(call("sync_v2_adopt_account_vault", {{"password", kPassword}}).json,
              R"("The key file does not match the vault in memory. Lock, unlock with your password, then try again")");
    record = nuvrel::vault::parse_brute_force(text_of(nuvrel::vault::brute_force_path(dir_.path())));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->failed_attempts, 0u);

    // Sync was never set up: the engine's error, after the account was to be asked.
    ASSERT_TRUE(vault_->set_master_key(master));
    // The same text as for no open vault, so the last stage is what shows that the password and
    // key checks were passed this time.
    EXPECT_EQ(call("sync_v2_adopt_account_vault", {{"password", kPassword}}).json, R"("sync not configured")");
    EXPECT_EQ(stages().back(), "vault-identity-progress asking-account");
}

TEST_F(RestoreCommandsTest, APasswordChangeReKeysOnlyAVaultThatSyncs) {
    open_vault();
    const Json change = {{"oldPassword", kPassword}, {"newPassword", "a second password, long enough"}};
    // Without a sync state there is nothing to re-key, and the change answers a plain null.
    EXPECT_EQ(call("change_master_password", change).json, "null");

    // Synced, but without the account token nothing can be re-keyed: the change stands and says so.
    nuvrel::sync::SyncStateV2 st;
    // The state is written straight to disk, which makes the vault look synced without any account
    // token having been stored.
    st.backend = "hosted";
    st.group_id = "g";
    st.device_id = "dev-1";
    st.server_url = "http://127.0.0.1:9";
    ASSERT_TRUE(nuvrel::sync::write_sync_state(dir_.path(), st));
    // The old password here is the one set by the first change, so this call also proves that the
    // first change took effect.
    const Json again = {{"oldPassword", "a second password, long enough"}, {"newPassword", "a third password, longer"}};
    EXPECT_EQ(call("change_master_password", again).json,
              Json("Your password was changed. Sync could not be re-keyed under it (sync needs a password unlock "
                   "\u2014 please lock the vault and unlock with your password once to continue syncing). Open Sync "
                   "settings and use Force Push to publish a fresh snapshot.")
                  .dump(-1, ' ', false));
    // Opening the key file with the third password shows that the change really stands, as the
    // message claims.
    EXPECT_TRUE(nuvrel::crypto::read_vault_key_file("a third password, longer", dir_ / ".securenotes/vault.key"));
}

// A restore key as the account holds it: `inner` wrapped under `key`.
std::string restore_key_of(std::span<const std::uint8_t> key, std::span<const std::uint8_t> inner) {
    auto w = nuvrel::crypto::wrap_master_key(key, inner);
    return w ? nuvrel::base::base64_encode(*w) : std::string();
}

TEST_F(RestoreCommandsTest, RestoresRefuseBeforeTheyMakeAnything) {
    // Different bytes for the two keys, so that a restore key wrapped the wrong way round cannot
    // open by accident.
    const SecretBytes master(32, 0x11), group(32, 0x22);
    const std::string recovery = nuvrel::base::base64_encode(master);
    const fs::path target = dir_ / "restored";
    // The space and the newline around the recovery key are deliberate: the last case below
    // changes nothing and still gets as far as the signing key, so a pasted key is trimmed.
    const Json recovery_args = {{"email", "me@example.com"},   {"recoveryKey", " " + recovery + "\n"},
                                {"newPassword", kPassword},    {"restoreKey", restore_key_of(master, group)},
                                {"deviceId", "dev-1"},         {"serverUrl", "http://127.0.0.1:9///"},
                                {"vaultDir", target.string()}, {"accountToken", "tok"}};
    // One text covers both a wrong recovery key and a restore key wrapped under another key, as
    // the cases below expect the same reply for each.
    const std::string no_open =
        "the recovery key does not open this account's restore key; check the key, or the vault may have published it "
        "under a different master key";
    // Each case replaces one argument of an otherwise good call. 31 bytes are valid base64 of the
    // wrong length, "elevenchars" is one character short of 12, and the twelve accented letters
    // take 24 bytes in UTF-8.
    const struct {
        const char* key;
        Json value;
        std::string reply;
    } cases[] = {
        {"recoveryKey", "not base64!", "the recovery key is not valid base64"},
        {"recoveryKey", nuvrel::base::base64_encode(SecretBytes(31, 1)),
         "the recovery key must decode to 32 bytes, got 31"},
        {"recoveryKey", nuvrel::base::base64_encode(SecretBytes(32, 3)), no_open},
        {"restoreKey", "%%%", "the server's restore key is not valid base64"},
        {"restoreKey", restore_key_of(group, master), no_open},
        {"newPassword", "elevenchars", "invalid password: password too short: minimum 12 characters required"},
        // Checked only once the restore key opened.
        {"newPassword", "short", "invalid password: password too short: minimum 12 characters required"},
        // Twelve code points in more bytes pass: the device then has no key to sign with.
        {"newPassword", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         "this device has no signing key; link again with your email code"},
        {"email", "me@example.com", "this device has no signing key; link again with your email code"},
    };
    for (const auto& c : cases) {
        Json args = recovery_args;
        args[c.key] = c.value;
        Reply r = call("restore_with_recovery_key", args);
        EXPECT_FALSE(r.ok) << c.key << " " << c.value;
        EXPECT_EQ(r.json, Json(c.reply).dump(-1, ' ', false)) << c.key << " " << c.value;
        // Checked after every case, since a folder made by one refused restore would mislead the
        // cases after it.
        EXPECT_FALSE(fs::exists(target)) << c.key;
    }
    // Both the key and the password are wrong, and the reply names the key. This fixes the order:
    // the restore key is opened before the new password is judged.
    Json both = recovery_args;
    both["recoveryKey"] = nuvrel::base::base64_encode(SecretBytes(32, 3));
    both["newPassword"] = "short";
    EXPECT_EQ(call("restore_with_recovery_key", both).json, Json(no_open).dump(-1, ' ', false));

    // This command takes the vault password and no recovery key, yet it stops at the same signing
    // key check.
    const Json server_args = {{"email", "me@example.com"},   {"password", kPassword},
                              {"deviceId", "dev-1"},         {"serverUrl", "http://127.0.0.1:9"},
                              {"vaultDir", target.string()}, {"accountToken", "tok"}};
    EXPECT_EQ(call("restore_from_server", server_args).json,
              R"("this device has no signing key; link again with your email code")");
    EXPECT_FALSE(fs::exists(target));
    // A refused restore does not open a vault in the running app either.
    EXPECT_FALSE(vault_->get_vault_path());
}

}  // namespace
