// Password unlock, the interface lock, the key lock and the inactivity watchers, on real vaults
// made by the creation routine, with a test clock wherever time matters.
#include "vault/unlock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "crypto/key_files.hpp"
#include "history/git_state.hpp"
#include "platform/keychain.hpp"
#include "platform/user_verifier.hpp"
#include "search/search_state.hpp"
#include "support/fake_user_verifier.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/memory_keychain.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"
#include "vault/brute_force.hpp"
#include "vault/clients.hpp"
#include "vault/init.hpp"
#include "vault/keychain_entries.hpp"
#include "vault/lock.hpp"
#include "vault/timers.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"
#include "vault_test_util.hpp"

using nuvrel::testing::slurp;
using nuvrel::testing::spit;

namespace fs = std::filesystem;
using namespace nuvrel;
namespace nt = nuvrel::testing;
using vault::test::git;
using vault::test::kPassword;
using namespace std::chrono_literals;

namespace {

// A wrong password and a damaged key file share this text, so a caller cannot tell them apart by
// the message.
constexpr const char* kWrongPasswordText = "crypto error: decryption failed \u2014 wrong password or corrupted data";

using nt::LogCapture;

// Stores each event as its name, a space and the payload, so an event with a null payload reads
// "vault-auto-lock null". The mutex covers the pushes; the tests read the list directly because
// they run the watchers on their own thread.
struct RecordingSink final : base::EventSink {
    std::mutex mutex;
    std::vector<std::string> events;
    void emit(std::string_view event, std::string_view payload) override {
        std::lock_guard lk(mutex);
        events.push_back(std::string(event) + " " + std::string(payload));
    }
};

// Gives each test a real vault in a temporary folder, with the keychain, the verifier and the
// clock replaced by fakes. Work meant for threads is queued in two lists, so nothing runs beside
// the test unless it asks for it.
class UnlockTest : public ::testing::Test {
protected:
    // The fakes are set as process-wide defaults before the vault is made, and the same objects go
    // into services later. Code that uses the default and code that is handed the service
    // therefore see one keychain and one verifier.
    void SetUp() override {
        platform::set_default_keychain_for_test(&keychain);
        platform::set_user_verifier_for_test(&verifier);
        // Biometric unlock starts out unusable, so an ordinary unlock leaves no keys in the
        // keychain. A test that wants the refresh turns the verifier on itself.
        verifier.is_available = false;
        auto made = vault::init_vault(dir.path(), kPassword, std::nullopt, clock);
        ASSERT_TRUE(made) << made.error().to_string();
        services.search = &search;
        services.git = &git_state;
        services.restore_key_pending = &restore_pending;
        services.inbox_running = &inbox_running;
        services.app_data_dir = [this] { return std::optional<fs::path>(app_data.path() / "app"); };
        services.keychain = &keychain;
        services.verifier = &verifier;
        services.watchers.clock = &clock;
        services.watchers.events = sink;
        // Watchers are collected, not run, unless a test runs them.
        services.watchers.spawn = [this](std::function<void()> f) { spawned.push_back(std::move(f)); };
        services.jobs.clock = &clock;
        // Host jobs go to a list apart from the watchers' one. A count of either list then shows
        // which spawn function a piece of work was given to.
        services.jobs.spawn = [this](std::function<void()> f) { jobs.push_back(std::move(f)); };
    }
    // The defaults point at members of this fixture, so they must be cleared before those members
    // are destroyed; otherwise the next user of the default keychain would reach a dead object.
    void TearDown() override {
        platform::set_default_keychain_for_test(nullptr);
        platform::set_user_verifier_for_test(nullptr);
    }
    // Calls the real unlock with the fixture's state and services. Without a second argument it
    // opens the fixture's own vault; a given text is passed on as it stands, so a test can use a
    // path with a tilde.
    std::expected<void, vault::VaultError> unlock(std::string_view pw, std::optional<std::string> where = {}) {
        return vault::unlock_with_password(state, base::SecretString(pw), where.value_or(dir.path().string()),
                                           services);
    }
    // Reads the settings from disk, changes them and writes them back, so fields the callback does
    // not touch keep their values. It has to return void because of the ASSERT inside, which on
    // failure leaves this helper and not the calling test.
    void edit_config(const std::function<void(vault::VaultConfig&)>& f) {
        auto cfg = vault::read_config(dir.path());
        f(cfg);
        ASSERT_TRUE(vault::write_config(dir.path(), cfg));
    }

    nt::TempDir dir{"nuvrel-unlock"};
    nt::TempDir app_data{"nuvrel-appdata"};
    // The clock is declared before the state and the git state because both are built from it.
    // Members are destroyed in reverse order, so the clock also outlives them.
    nt::TestClock clock;
    vault::VaultState state{clock};
    search::SearchState search;
    history::GitState git_state{history::GitStateOptions{&clock, false}};
    std::atomic<bool> restore_pending{false};
    std::atomic<bool> inbox_running{false};
    nt::MemoryKeychain keychain;
    nt::FakeUserVerifier verifier;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::vector<std::function<void()>> spawned;
    std::vector<std::function<void()>> jobs;
    vault::UnlockServices services;
};

TEST_F(UnlockTest, FiveWrongPasswordsGateTheSixthUntilTheWaitHasPassed) {
    const fs::path record = dir.path() / ".securenotes" / "brute_force.json";
    for (int i = 1; i <= 5; ++i) {
        auto r = unlock("wrong password here");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), kWrongPasswordText);
        // The record is read from disk after each failure, so the count must have been saved by
        // then: 1 after the first, 5 after the fifth. The clock stands still meanwhile, and none
        // of these five attempts is held back.
        auto rec = vault::parse_brute_force(slurp(record));
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->failed_attempts, static_cast<std::uint32_t>(i));
    }
    // The sixth attempt right after is refused without a look at the password, and is not counted.
    clock.advance(5ms);
    // The right password is used on purpose: a refusal can then come only from the gate. The
    // message names 1 second at 5 ms, and after one more second, 1.005 s in all, the same call
    // succeeds.
    auto refused = unlock(kPassword);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "too many failed attempts \u2014 wait 1 seconds");
    EXPECT_EQ(vault::parse_brute_force(slurp(record))->failed_attempts, 5u);
    EXPECT_FALSE(state.get_master_key());

    clock.advance(1s);
    ASSERT_TRUE(unlock(kPassword));
    // A successful unlock writes the record back with a zero count and a null time instead of
    // deleting the file. The comparison is on the exact text, so the indentation and the order of
    // the fields are fixed too.
    EXPECT_EQ(slurp(record), "{\n  \"failed_attempts\": 0,\n  \"last_attempt_epoch_secs\": null\n}");
    EXPECT_TRUE(state.get_master_key());
}

TEST_F(UnlockTest, AMissingVaultNamesTheExpandedFolder) {
    const char* old_home = std::getenv("HOME");
    // The value is copied because the text getenv points to may change with the next setenv. HOME
    // is put back before the first ASSERT, since a failing ASSERT leaves the test at once.
    std::string saved = old_home ? old_home : "";
    setenv("HOME", app_data.path().c_str(), 1);
    auto r = unlock(kPassword, std::string("~/no-vault-here"));
    if (old_home) setenv("HOME", saved.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "vault not found at " + (app_data.path() / "no-vault-here").string());
    // A failed unlock of a folder without a vault must not create an attempt record there, or a
    // mistyped path would leave files behind.
    EXPECT_FALSE(fs::exists(app_data.path() / "no-vault-here" / ".securenotes" / "brute_force.json"));
}

TEST_F(UnlockTest, UnlockStoresKeysFolderAndTheLastVaultName) {
    ASSERT_TRUE(unlock(kPassword));
    auto master = state.get_master_key();
    ASSERT_TRUE(master);
    // The expected key is read from the key file by a separate call, so the test compares the
    // stored key with the disk and not with something the unlock returned.
    auto on_disk = crypto::read_vault_key_file(kPassword, dir.path() / ".securenotes" / "vault.key");
    ASSERT_TRUE(on_disk);
    EXPECT_TRUE(base::ct_equal(*master, *on_disk));
    auto cfg = vault::read_config(dir.path());
    // The group key comes from the password and the vault id, not from the master key. The same
    // password with another id gives another group key, which is why the id has to be settled
    // before this key is used.
    auto group = crypto::derive_sync_group_key(kPassword, *cfg.vault_id);
    ASSERT_TRUE(group && state.get_group_key());
    EXPECT_TRUE(base::ct_equal(*state.get_group_key(), *group));
    EXPECT_EQ(state.get_vault_path(), dir.path());

    EXPECT_EQ(slurp(app_data.path() / "app" / "last-vault.txt"), dir.path().string());
    EXPECT_TRUE(restore_pending.load());
    // The clock has not moved since the fixture was built, so the stamp is the test clock's
    // starting second. The unlock itself counts as activity.
    EXPECT_EQ(state.read_activity(*state.last_activity), 1'800'000'000u);
    auto view = git_state.view_batch();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->vault_path, dir.path());
    auto g = search.lock();
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->get().has_value());
}

// The host's jobs start once the keys and folder are stored, in the order it listed them, each
// handed the unlocked vault, its folder, the settings the unlock read and the jobs' threads.
TEST_F(UnlockTest, TheHostsJobsStartInTheirOrderWithTheUnlockedVault) {
    std::vector<std::string> started;
    auto job = [&](std::string name) {
        // The name is captured by copy because the parameter is gone once this helper returns,
        // while the job runs later, during the unlock. The other captures refer to locals of the
        // test, which are still alive then.
        return vault::UnlockJob{name, [&, name](const vault::UnlockJobContext& c) {
                                    EXPECT_EQ(&c.vault, &state);
                                    EXPECT_EQ(c.vault_dir, dir.path());
                                    EXPECT_EQ(c.search, &search);
                                    EXPECT_TRUE(c.cfg.vault_id);
                                    EXPECT_TRUE(state.get_master_key());
                                    c.env.spawn([] {});
                                    started.push_back(name);
                                }};
    };
    // The middle job has an empty function. Calling it would throw, so the unlock must skip it and
    // still go on to the job after it.
    services.unlock_jobs = {job("first"), vault::UnlockJob{"empty", {}}, job("second")};
    ASSERT_TRUE(unlock(kPassword));
    EXPECT_EQ(started, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(jobs.size(), 2u);  // on the jobs' threads, not the watchers'
}

// The group key is derived beside the key file when the settings already name the vault id; the
// keys, the errors and the settings must come out as when one derivation followed the other.
TEST_F(UnlockTest, GroupKeyFollowsTheIdOfTheRepairedSettings) {
    const fs::path cfg_file = vault::config_path(dir.path());
    // Takes the id from the disk at each call. The expected key thus follows whatever the last
    // unlock saved, be it the first id, a newly made one or one recovered from the backup.
    auto expect_group_of_stored_id = [&] {
        auto want = crypto::derive_sync_group_key(kPassword, vault::read_config(dir.path()).vault_id.value_or(""));
        auto got = state.get_group_key();
        ASSERT_TRUE(want && got);
        EXPECT_TRUE(base::ct_equal(*got, *want));
    };
    auto expect_wrong_password = [&] {
        auto r = unlock("not the password");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), kWrongPasswordText);
    };

    // The id is in the settings.
    ASSERT_TRUE(unlock(kPassword));
    expect_group_of_stored_id();
    // A copy and not a reference, since the wrong password that follows must leave this very value
    // in the state.
    const base::SecretBytes first_group = *state.get_group_key();

    // A wrong password fails as ever and leaves the last unlock's keys in place.
    expect_wrong_password();
    ASSERT_TRUE(state.get_group_key());
    EXPECT_TRUE(base::ct_equal(*state.get_group_key(), first_group));

    // No id yet: the unlock makes one, and the group key follows the new id.
    const auto old_id = vault::read_config(dir.path()).vault_id;
    edit_config([](vault::VaultConfig& c) { c.vault_id.reset(); });
    // The keys of the last unlock are cleared first. Otherwise an unlock that failed to store a
    // group key could pass with the old one still in place.
    ASSERT_TRUE(state.clear_keys());
    ASSERT_TRUE(unlock(kPassword));
    const auto new_id = vault::read_config(dir.path()).vault_id;
    ASSERT_TRUE(new_id);
    EXPECT_NE(new_id, old_id);
    expect_group_of_stored_id();

    // Only the backup is readable: a wrong password fails without repairing anything and keeps no
    // key; the right one recovers the record, and the group key follows the recovered id.
    ASSERT_TRUE(state.clear_keys());
    // The order matters: the backup is filled from the good settings before the next line ruins
    // them. Swapped, both files would be unreadable and there would be no id to recover.
    spit(vault::config_backup_path(dir.path()), slurp(cfg_file));
    spit(cfg_file, "{ not json");
    expect_wrong_password();
    EXPECT_FALSE(state.get_master_key());
    EXPECT_FALSE(state.get_group_key());
    // The broken text must still be there, and the loop below finds no file set aside under the
    // unreadable name. Repair waits until the password is proven, so a failed attempt leaves the
    // settings folder's evidence as it was.
    EXPECT_EQ(slurp(cfg_file), "{ not json");
    for (const auto& e : fs::directory_iterator(cfg_file.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("config.json.unreadable")) << e.path();
    ASSERT_TRUE(unlock(kPassword));
    EXPECT_EQ(vault::read_config(dir.path()).vault_id, new_id);
    expect_group_of_stored_id();
}

TEST_F(UnlockTest, SettingsRepairWritesOnlyWhatIsMissingOrWrong) {
    auto key = crypto::read_vault_key_file(kPassword, dir.path() / ".securenotes" / "vault.key");
    ASSERT_TRUE(key);
    const std::string verifier_text = crypto::vault_key_verifier(*key);
    const fs::path backup = vault::config_backup_path(dir.path());

    // Both right: the file is left alone.
    fs::remove(backup);
    // The backup was removed just before, so it serves as a tripwire: if it came back, the repair
    // would have saved the settings even though nothing in them needed a change.
    const std::string before = slurp(vault::config_path(dir.path()));
    auto kept = vault::repair_settings(dir.path(), *key);
    EXPECT_EQ(slurp(vault::config_path(dir.path())), before);
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(kept.master_key_verify, verifier_text);

    // No vault id: one is made and written.
    edit_config([](vault::VaultConfig& c) { c.vault_id.reset(); });
    // The id in the returned settings and the one on disk must be the same. If the repair handed
    // out an id it had not saved, the group key derived from it would not match at the next
    // unlock.
    auto with_id = vault::repair_settings(dir.path(), *key);
    ASSERT_TRUE(with_id.vault_id);
    EXPECT_EQ(vault::read_config(dir.path()).vault_id, with_id.vault_id);

    // A verifier of another key is replaced, with the warning.
    LogCapture log;
    // The verifier is replaced by a text that does not belong to this key. The key passed in has
    // already opened the vault, so the repair believes the key and overwrites the settings.
    edit_config([](vault::VaultConfig& c) { c.master_key_verify = std::string(64, 'a'); });
    vault::repair_settings(dir.path(), *key);
    EXPECT_EQ(vault::read_config(dir.path()).master_key_verify, verifier_text);
    EXPECT_TRUE(log.contains("config.json held a master_key_verify from another key"));

    // None at all: it is stored.
    edit_config([](vault::VaultConfig& c) { c.master_key_verify.reset(); });
    vault::repair_settings(dir.path(), *key);
    EXPECT_EQ(vault::read_config(dir.path()).master_key_verify, verifier_text);
}

TEST_F(UnlockTest, LegacyTokensBecomeNamedClientsAndLeaveSettingsAndKeychain) {
    // Notes gets a token here and another in the keychain below, to show which one wins. The
    // unscoped token exists in the settings alone.
    edit_config([](vault::VaultConfig& c) {
        c.local_api_notes_token = "nvrn_settings_notes";
        c.local_api_token = "legacy_settings_token";
    });
    const std::string id = *vault::read_config(dir.path()).vault_id;
    // The keychain's copy wins for Notes; Secrets exists only in the keychain.
    ASSERT_TRUE(keychain.set("api-token.notes." + id, "nvrn_keychain_notes"));
    ASSERT_TRUE(keychain.set("api-token.secrets." + id, "nvrs_keychain_secrets"));
    // The clients already registered are counted instead of assumed to be none, and the checks
    // below start at that offset.
    const auto before = vault::load_client_registry(dir.path())->clients.size();

    ASSERT_TRUE(unlock(kPassword));

    auto reg = vault::load_client_registry(dir.path());
    ASSERT_TRUE(reg);
    // Four tokens lie in two places, but three clients result: the Notes and Secrets tokens of the
    // keychain and the unscoped one of the settings. The Notes token of the settings loses to the
    // keychain's and is dropped.
    ASSERT_EQ(reg->clients.size(), before + 3);
    const auto* c = &reg->clients[before];
    EXPECT_EQ(c[0].name, "Notes token (before 3.3.7)");
    EXPECT_EQ(c[0].scope, vault::ClientScope::Notes);
    EXPECT_EQ(c[0].token_hash, vault::token_hash("nvrn_keychain_notes"));
    EXPECT_EQ(c[1].name, "Secrets token (before 3.3.7)");
    EXPECT_EQ(c[1].scope, vault::ClientScope::Secrets);
    EXPECT_EQ(c[1].token_hash, vault::token_hash("nvrs_keychain_secrets"));
    EXPECT_EQ(c[2].name, "Legacy token (before 3.3.7)");
    // A token without a scope becomes a Secrets client.
    EXPECT_EQ(c[2].scope, vault::ClientScope::Secrets);
    EXPECT_EQ(c[2].token_hash, vault::token_hash("legacy_settings_token"));

    const std::string cfg = slurp(vault::config_path(dir.path()));
    for (const char* k :
         {"\"local_api_token\": null", "\"local_api_notes_token\": null", "\"local_api_secrets_token\": null"})
        EXPECT_NE(cfg.find(k), std::string::npos) << k;
    // Both token entries are deleted after the move. The verifier is off in this test, so the
    // unlock adds no key entries either and the store ends up empty.
    EXPECT_EQ(keychain.size(), 0u);
    // Settings written by earlier steps of the same unlock survive the rewrite.
    EXPECT_EQ(vault::read_config(dir.path()).help_pages_version, std::string(NUVREL_VERSION));

    // A second unlock finds nothing more to move.
    ASSERT_TRUE(unlock(kPassword));
    EXPECT_EQ(vault::load_client_registry(dir.path())->clients.size(), before + 3);
}

TEST_F(UnlockTest, AnUnreadableRegistryKeepsTheTokensForTheNextUnlock) {
    edit_config([](vault::VaultConfig& c) { c.local_api_token = "legacy_settings_token"; });
    // With the registry damaged, the tokens have nowhere to go. The unlock still succeeds and logs
    // the failure, and the token stays in the settings, because removing it before its hash is
    // saved would lose it for good.
    spit(vault::clients_path(dir.path()), "{not json");
    LogCapture log;
    ASSERT_TRUE(unlock(kPassword));
    EXPECT_TRUE(log.contains("[vault] API token migration failed: "));
    EXPECT_EQ(vault::read_config(dir.path()).local_api_token, "legacy_settings_token");
}

TEST_F(UnlockTest, KeychainCopiesAreRefreshedOnlyWhileBiometricUnlockIsUsable) {
    edit_config([](vault::VaultConfig& c) { c.biometric_mode = "enabled"; });
    const std::string id = *vault::read_config(dir.path()).vault_id;
    const std::string stale = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    // The first row has everything the refresh needs: an entry, a usable verifier and the enabled
    // mode. Each further row takes one of these away, and that alone must stop the refresh.
    struct Case {
        const char* name;
        bool entry, available;
        std::string mode;
        bool refreshed;
    } cases[] = {
        {"all on", true, true, "enabled", true},
        {"no verifier", true, false, "enabled", false},
        {"no entry", false, true, "enabled", false},
        {"disabled", true, true, "disabled", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)keychain.remove("master-key." + id);
        (void)keychain.remove("group-key." + id);
        // Only the master key entry is ever planted, never the group key's. A group entry found
        // after the unlock must therefore have been written by it.
        if (c.entry) {
            ASSERT_TRUE(keychain.set("master-key." + id, stale));
        }
        verifier.is_available = c.available;
        edit_config([&](vault::VaultConfig& cfg) { cfg.biometric_mode = c.mode; });
        clock.advance(5s);
        ASSERT_TRUE(unlock(kPassword));
        auto master = keychain.get("master-key." + id);
        auto group = keychain.get("group-key." + id);
        if (c.refreshed) {
            ASSERT_TRUE(master && *master && group && *group);
            auto mk = vault::read_keychain_entry("master-key." + id, keychain);
            EXPECT_TRUE(base::ct_equal(**mk, *state.get_master_key()));
            EXPECT_EQ((*group)->size(), 44u);
        } else {
            // The read must succeed and find nothing. A planted master entry must also keep its
            // old text, so a skipped refresh neither updates nor deletes what is there.
            EXPECT_TRUE(group && !*group);
            if (c.entry) {
                EXPECT_EQ((*master)->view(), stale);
            }
        }
    }
}

TEST_F(UnlockTest, ASecondVaultRetiresTheFirstOnesWatchersAndInbox) {
    edit_config([](vault::VaultConfig& c) { c.auto_lock_minutes = 1; });
    ASSERT_TRUE(unlock(kPassword));
    ASSERT_EQ(spawned.size(), 2u);
    // The first vault's watchers are kept so they can be run after the second unlock. The list is
    // cleared explicitly because a moved-from vector is not promised to be empty.
    auto first = std::move(spawned);
    spawned.clear();
    inbox_running = true;  // the first vault's inbox watcher

    nt::TempDir other("nuvrel-unlock-b");
    ASSERT_TRUE(vault::init_vault(other.path(), kPassword, std::nullopt, clock));
    ASSERT_TRUE(unlock(kPassword, other.path().string()));
    EXPECT_FALSE(inbox_running.load());
    EXPECT_EQ(state.get_vault_path(), other.path());
    EXPECT_EQ(spawned.size(), 2u);

    // The first unlock's watchers end at their first check, silently, although the flags are up.
    services.watchers.sleep = [this](std::chrono::seconds s) { clock.advance(s * 10); };
    // These watchers belong to the first unlock, but the flags they look at are up again for the
    // second. The flag alone cannot stop them, so each also has to notice that it has been
    // replaced.
    for (auto& w : first) w();
    EXPECT_TRUE(sink->events.empty());
    // The flag now belongs to the second vault's watcher. An old watcher that lowered it on its
    // way out would stop the new one as well.
    EXPECT_TRUE(state.auto_lock_running->load());
    EXPECT_TRUE(state.get_master_key());
}

TEST_F(UnlockTest, WatchersFollowTheTwoLimits) {
    // A key limit of 0 borrows the auto-lock limit: 15 and 0 give 15 for both. The reverse does
    // not hold: 0 and 5 give a key lock at 5 and no auto-lock. With 5 and 60 each keeps its own.
    struct Case {
        std::uint32_t auto_m, key_m;
        std::optional<std::uint32_t> auto_w, key_w;
    } cases[] = {{0, 0, {}, {}}, {0, 5, {}, 5}, {15, 0, 15, 15}, {10, 0, 10, 10}, {0, 30, {}, 30}, {5, 60, 5, 60}};
    for (const auto& c : cases) {
        auto plan = vault::plan_watchers(c.auto_m, c.key_m);
        EXPECT_EQ(plan.auto_lock_minutes, c.auto_w) << c.auto_m << "/" << c.key_m;
        EXPECT_EQ(plan.key_lock_minutes, c.key_m ? std::optional(c.key_m) : c.key_w);
    }
    // With both at 0 no watcher starts and the flags keep what they had.
    edit_config([](vault::VaultConfig& c) {
        c.auto_lock_minutes = 0;
        c.key_lock_minutes = 0;
    });
    // The two flags get opposite values beforehand. An unlock that set both up or both down would
    // change one of them and be noticed.
    state.auto_lock_running->store(false);
    state.key_lock_running->store(true);
    ASSERT_TRUE(unlock(kPassword));
    EXPECT_TRUE(spawned.empty());
    EXPECT_FALSE(state.auto_lock_running->load());
    EXPECT_TRUE(state.key_lock_running->load());
}

TEST_F(UnlockTest, ATimerThatCannotStartLeavesItsFlagClearForTheNextUnlock) {
    edit_config([](vault::VaultConfig& c) {
        c.auto_lock_minutes = 5;
        c.key_lock_minutes = 30;
    });
    // This is the error std::thread throws when the system cannot start another thread. The unlock
    // must succeed all the same, with the flags taken back down; a flag left up would claim a
    // timer that does not exist.
    services.watchers.spawn = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    ASSERT_TRUE(unlock(kPassword));
    EXPECT_FALSE(state.auto_lock_running->load());
    EXPECT_FALSE(state.key_lock_running->load());

    services.watchers.spawn = [this](std::function<void()> f) { spawned.push_back(std::move(f)); };
    ASSERT_TRUE(unlock(kPassword));
    EXPECT_EQ(spawned.size(), 2u);
    EXPECT_TRUE(state.auto_lock_running->load());
    EXPECT_TRUE(state.key_lock_running->load());
}

// The watchers themselves, driven by a sleep that moves the test clock.
class WatcherTest : public ::testing::Test {
protected:
    // The keys and the folder are put straight into the state, with no vault on disk; the path is
    // just a value here. The activity is stamped before start is read, so idle time counts from
    // start.
    void SetUp() override {
        ASSERT_TRUE(state.set_master_key(base::SecretBytes(32, 7)));
        ASSERT_TRUE(state.set_group_key(base::SecretBytes(32, 9)));
        ASSERT_TRUE(state.set_vault_path("/vault"));
        state.record_activity(*state.last_activity);
        start = state.read_activity(*state.last_activity);
        env.clock = &clock;
        env.events = sink;
        // Stands in for waiting: it moves the clock, counts the poll and then runs the test's
        // hook. The hook thus acts after the time has passed but before the watcher makes its
        // check, so a flag it lowers takes effect at that same check.
        env.sleep = [this](std::chrono::seconds s) {
            clock.advance(s);
            ++polls;
            if (on_poll) on_poll();
        };
    }
    std::uint64_t now() {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
    }
    // The flag must be up before the watcher runs, or it would end at its first check. The limit
    // is handed over twice, in seconds for the comparison and in minutes for the log text.
    vault::AutoLockWatcher auto_watcher(std::uint32_t minutes) {
        state.auto_lock_running->store(true);
        return {state.auto_lock_running, state.last_activity, minutes * 60ull, minutes, nullptr};
    }
    // Unlike the auto-lock watcher this one also gets the API activity, both key holders and the
    // list of things bound to the key, since it looks at two kinds of activity and does the wiping
    // itself.
    vault::KeyLockWatcher key_watcher(std::uint32_t minutes) {
        state.key_lock_running->store(true);
        return {state.key_lock_running,
                state.last_activity,
                state.last_api_activity,
                state.master_key,
                state.group_key,
                minutes * 60ull,
                minutes,
                nullptr,
                state.key_bound};
    }

    nt::TestClock clock;
    vault::VaultState state{clock};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    vault::WatcherEnv env;
    int polls = 0;
    std::function<void()> on_poll;
    std::uint64_t start = 0;
};

TEST_F(WatcherTest, AutoLockFiresAtTheFirstCheckPastTheLimitAndChangesNothingElse) {
    LogCapture log;
    vault::run_auto_lock_timer(auto_watcher(10), env);
    // Checks come 30 seconds apart, so the twentieth falls at 600 seconds, exactly the ten
    // minutes. Reaching the limit is enough to fire; a check that wanted more would come at 630.
    EXPECT_EQ(polls, 20);
    const auto fired_after = now() - start;
    EXPECT_GE(fired_after, 600u);
    EXPECT_LT(fired_after, 630u);
    EXPECT_EQ(sink->events, std::vector<std::string>{"vault-auto-lock null"});
    EXPECT_FALSE(state.auto_lock_running->load());
    EXPECT_TRUE(state.get_master_key());
    EXPECT_TRUE(log.contains("Backend auto-lock: timeout reached after 10m"));
}

TEST_F(WatcherTest, ApiActivityHoldsOffTheKeyLockButNotTheAutoLock) {
    on_poll = [this] {
        // The auto-lock watcher fires at poll 10, after 300 seconds, despite the requests stamped
        // on the way. The key-lock watcher goes on from there to poll 200 with the interface long
        // idle, and a request every 60 seconds keeps it below its 300.
        if (polls % 2 == 0) state.record_activity(*state.last_api_activity);  // a request every minute
        if (polls == 200) state.key_lock_running->store(false);               // end the test's run
    };
    auto aw = auto_watcher(5);
    auto kw = key_watcher(5);
    // One poll loop drives both: the auto-lock watcher first, then the key-lock watcher on the
    // same timeline.
    vault::run_auto_lock_timer(aw, env);
    EXPECT_EQ(sink->events, std::vector<std::string>{"vault-auto-lock null"});
    vault::run_key_lock_timer(kw, env);
    EXPECT_EQ(sink->events.size(), 1u);
    EXPECT_TRUE(state.get_master_key());
    EXPECT_TRUE(state.get_group_key());
}

TEST_F(WatcherTest, KeyLockWipesBothKeysAndKeepsTheFolder) {
    LogCapture log;
    state.record_activity(*state.last_api_activity);
    bool keys_gone_first = false;
    // The hook looks at the keys at the moment it is called, so the flag becomes true only if both
    // were already wiped by then.
    env.on_key_lock = [&] { keys_gone_first = !state.get_master_key() && !state.get_group_key(); };
    struct Opened final : vault::KeyBound {};
    // Reports whether anything is still kept in the list bound to the key. It is asked once before
    // the run too, since an empty list afterwards would prove nothing if it had been empty all
    // along.
    auto held = [this] {
        return *state.key_bound->with([](std::vector<std::shared_ptr<vault::KeyBound>>& k) { return !k.empty(); });
    };
    ASSERT_TRUE(vault::key_bound_of<Opened>(*state.key_bound));
    ASSERT_TRUE(held());
    vault::run_key_lock_timer(key_watcher(1), env);
    // Two checks of 30 seconds make up the one minute. The interface and the API were both stamped
    // at the start, so neither shortens or stretches the wait.
    EXPECT_EQ(polls, 2);
    EXPECT_FALSE(held()) << "what was opened with the key goes with it";
    EXPECT_TRUE(keys_gone_first) << "the hook runs once the keys are wiped";
    EXPECT_FALSE(state.get_master_key());
    EXPECT_FALSE(state.get_group_key());
    EXPECT_EQ(state.get_vault_path(), fs::path("/vault"));
    EXPECT_EQ(sink->events, std::vector<std::string>{"vault-key-locked null"});
    EXPECT_FALSE(state.key_lock_running->load());
    EXPECT_TRUE(log.contains("Key lock: zeroing master key after 1m without UI or API activity"));
}

TEST_F(WatcherTest, StoppedPoisonedOrNeverActiveWatchersEndWithoutFiring) {
    // lock_vault before the limit: the auto-lock watcher ends at its next check.
    on_poll = [this] {
        // The lock comes during the third poll, 90 seconds into a limit of 600. The watcher sees
        // its flag down at the check right after that and ends without an event.
        if (polls == 3) vault::lock_vault(state);
    };
    vault::run_auto_lock_timer(auto_watcher(10), env);
    EXPECT_EQ(polls, 3);

    // A poisoned activity clock ends both silently.
    polls = 0;
    on_poll = nullptr;
    // A separate state is used because the poisoned clock would spoil the checks that follow on
    // the fixture's own state.
    vault::VaultState other{clock};
    other.last_activity->poison();
    other.auto_lock_running->store(true);
    other.key_lock_running->store(true);
    vault::run_auto_lock_timer({other.auto_lock_running, other.last_activity, 60, 1, nullptr}, env);
    vault::run_key_lock_timer({other.key_lock_running, other.last_activity, other.last_api_activity, other.master_key,
                               other.group_key, 60, 1, nullptr, other.key_bound},
                              env);
    // One poll each: the watchers do not go on trying once the activity time cannot be read.
    // Firing instead would wipe keys on the strength of an unknown time.
    EXPECT_EQ(polls, 2);

    // Activity that lies ahead of the clock never counts as idle.
    polls = 0;
    // The stamp lies 100000 seconds ahead. Fifty polls cover 1500 seconds, so it is still ahead at
    // the end and the idle time stays 0 against a limit of 60. An unsigned subtraction without a
    // guard would wrap to a huge number and fire at once.
    state.last_activity->with([&](std::uint64_t& t) { t = now() + 100000; });
    on_poll = [this] {
        if (polls == 50) state.auto_lock_running->store(false);
    };
    vault::run_auto_lock_timer(auto_watcher(1), env);
    EXPECT_EQ(polls, 50);
    EXPECT_TRUE(sink->events.empty());
    EXPECT_TRUE(state.get_master_key());
}

TEST_F(WatcherTest, EveryLockClosesAPromptStillOpen) {
    nt::FakeUserVerifier verifier;
    platform::set_user_verifier_for_test(&verifier);
    // Clears the default verifier however the test is left, even by a failing ASSERT. It is
    // declared after the fake and so destroyed before it, which keeps the default from pointing at
    // a dead object.
    struct Restore {
        ~Restore() { platform::set_user_verifier_for_test(nullptr); }
    } restore;
    // Left at its defaults, with no services set. Locking the keys must work without them.
    vault::KeyLockServices ks;
    // The entries run in this order on one state. The key-lock watcher wipes the keys, so
    // key_lock_vault then works on a vault that has none left and must still close the prompt.
    const std::pair<const char*, std::function<void()>> locks[] = {
        {"lock_vault", [&] { vault::lock_vault(state); }},
        {"auto-lock watcher", [&] { vault::run_auto_lock_timer(auto_watcher(1), env); }},
        {"key-lock watcher", [&] { vault::run_key_lock_timer(key_watcher(1), env); }},
        {"key_lock_vault", [&] { ASSERT_TRUE(vault::key_lock_vault(state, ks)); }},
    };
    for (const auto& [name, lock] : locks) {
        SCOPED_TRACE(name);
        // The counter runs on through the loop, so each lock is measured against its own start.
        // The difference must be exactly one cancel.
        const int before = verifier.cancels;
        lock();
        EXPECT_EQ(verifier.cancels, before + 1);
    }
}

TEST(WatcherClock, ElapsedIsZeroBeforeTheEpochAndForActivityAhead) {
    // The clock stands 100 seconds before the epoch. Its negative count must become 0 and not a
    // huge unsigned number, which would look like endless idle time.
    nt::TestClock before_epoch(std::chrono::system_clock::time_point{std::chrono::seconds{-100}});
    EXPECT_EQ(vault::elapsed_since(0, before_epoch), 0u);
    nt::TestClock c;
    EXPECT_EQ(vault::elapsed_since(1'800'000'010, c), 0u);
    // The clock starts at 1'800'000'000, and the stamp lies 600 seconds before that. The stamp 10
    // seconds ahead in the line above gives 0 instead of a negative value.
    EXPECT_EQ(vault::elapsed_since(1'799'999'400, c), 600u);
}

class LockTest : public UnlockTest {};

TEST_F(LockTest, InterfaceLockKeepsKeysAndTouchReArmsOnlyWithAKey) {
    ASSERT_TRUE(unlock(kPassword));
    ASSERT_TRUE(state.auto_lock_running->load());
    // The interface lock lowers the auto-lock flag alone. The keys stay and the key-lock timer
    // keeps running, so the keys can still be wiped later while the interface is locked.
    vault::lock_vault(state);
    EXPECT_FALSE(state.auto_lock_running->load());
    EXPECT_TRUE(state.key_lock_running->load());
    EXPECT_TRUE(state.get_master_key());

    clock.advance(42s);
    // With a key present the touch raises the flag again and stamps the activity, here 42 seconds
    // after the start of the clock.
    vault::touch_activity(state);
    EXPECT_TRUE(state.auto_lock_running->load());
    EXPECT_EQ(state.read_activity(*state.last_activity), 1'800'000'042u);

    vault::lock_vault(state);
    ASSERT_TRUE(state.clear_keys());
    // Now there is no master key, so the same touch must leave the flag down: with the keys gone
    // there is no open vault for an auto-lock to guard.
    vault::touch_activity(state);
    EXPECT_FALSE(state.auto_lock_running->load());
}

// The watchers run on a clock of their own here (a host's faster one), an hour ahead of the
// state's: activity counts only when it is stamped by theirs.
class RestartTest : public UnlockTest {
protected:
    // The base fixture fills services first, and the watchers' clock and sleep are replaced after
    // that; in the other order its SetUp would overwrite the clock. Both must be in place before a
    // test unlocks.
    void SetUp() override {
        UnlockTest::SetUp();
        services.watchers.clock = &watch_clock;
        services.watchers.sleep = [this](std::chrono::seconds s) { watch_clock.advance(s); };
    }
    std::uint64_t watch_now() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(watch_clock.now().time_since_epoch()).count());
    }
    // Runs the spawned watchers from `from` on, in order; answers the events they sent.
    std::vector<std::string> run_from(std::size_t from) {
        for (std::size_t i = from; i < spawned.size(); ++i) spawned[i]();
        return sink->events;
    }
    // Starts 3600 seconds after the state's clock. A stamp taken from the wrong clock would look
    // an hour old and trip the short limits used below at once.
    nt::TestClock watch_clock{std::chrono::system_clock::time_point{std::chrono::seconds{1'800'003'600}}};
};

// After an interface lock the unlock from the lock screen (its touch) starts a new auto-lock
// watcher that counts from then; the one of the lock ends silently, and the key-lock watcher is
// left as it runs.
TEST_F(RestartTest, TheUnlockFromTheLockScreenStartsANewAutoLockWatcher) {
    edit_config([](vault::VaultConfig& c) {
        c.auto_lock_minutes = 1;
        c.key_lock_minutes = 10;
    });
    ASSERT_TRUE(unlock(kPassword));
    ASSERT_EQ(spawned.size(), 2u);
    vault::lock_vault(state);
    // Five minutes pass while the interface is locked, well over the one-minute limit. If the
    // touch did not stamp new activity, the new watcher would fire at its first check.
    watch_clock.advance(5min);
    vault::touch_activity(state);
    EXPECT_EQ(state.read_activity(*state.last_activity), watch_now());
    ASSERT_EQ(spawned.size(), 3u) << "one new watcher: the auto-lock one";
    EXPECT_TRUE(state.auto_lock_running->load());
    // The touch has raised the flag again, so this older watcher cannot tell from the flag that
    // its time is over. It must see that another has taken its place, or two watchers would run
    // for one interface.
    spawned[0]();
    EXPECT_TRUE(sink->events.empty()) << "the lock's watcher ends without firing";

    const std::uint64_t touched = watch_now();
    spawned[2]();
    EXPECT_EQ(sink->events, std::vector<std::string>{"vault-auto-lock null"});
    EXPECT_GE(watch_now() - touched, 60u);
    EXPECT_LT(watch_now() - touched, 90u);

    // Further touches while the flag is up start nothing more.
    vault::lock_vault(state);
    // The first touch after the lock starts a fourth watcher and raises the flag; the second finds
    // the flag up and adds none.
    vault::touch_activity(state);
    vault::touch_activity(state);
    EXPECT_EQ(spawned.size(), 4u);
}

// A change of the minutes replaces the watchers whose limit changed, at once; the auto-lock one
// waits for the unlock while the interface is locked; nothing starts once the keys are gone.
TEST_F(RestartTest, ChangedMinutesTakeEffectAtOnce) {
    // The settings are saved first because apply_lock_minutes is given the state alone and has to
    // read the minutes from the vault's folder.
    auto set_minutes = [&](std::uint32_t auto_m, std::uint32_t key_m) {
        edit_config([&](vault::VaultConfig& c) {
            c.auto_lock_minutes = auto_m;
            c.key_lock_minutes = key_m;
        });
        vault::apply_lock_minutes(state);
    };
    std::atomic<int> key_locks{0};
    services.watchers.on_key_lock = [&] { ++key_locks; };
    // Called before the unlock, when there are no keys yet. The count of two after the unlock
    // shows that this call started nothing.
    set_minutes(15, 0);
    ASSERT_TRUE(unlock(kPassword));
    ASSERT_EQ(spawned.size(), 2u);
    vault::apply_lock_minutes(state);
    EXPECT_EQ(spawned.size(), 2u) << "the same minutes keep the running watchers";

    // The limits in force were 15 and, borrowed from it, 15 again. Now they are 1 and 3, so both
    // watchers are replaced and the count goes from 2 to 4.
    set_minutes(1, 3);
    ASSERT_EQ(spawned.size(), 4u);
    vault::lock_vault(state);
    // The key limit stays at 3, so its watcher is kept. The auto-lock limit changes to 2, but that
    // watcher has to wait for the touch, which starts it with the new value.
    set_minutes(2, 3);
    EXPECT_EQ(spawned.size(), 4u) << "no auto-lock watcher over a locked interface";
    vault::touch_activity(state);
    ASSERT_EQ(spawned.size(), 5u);

    // Spawned: the unlock's two, the change's key-lock and auto-lock ones, the touch's auto-lock one.
    const std::uint64_t touched = watch_now();
    // Numbers 0 and 1 are the unlock's pair and 3 is the one-minute auto-lock watcher that the
    // interface lock ended. Number 2, the key lock at three minutes, is still valid and is run
    // last.
    for (std::size_t i : {0u, 1u, 3u}) spawned[i]();
    EXPECT_TRUE(sink->events.empty()) << "replaced watchers end silently";
    spawned[4]();
    EXPECT_EQ(sink->events, std::vector<std::string>{"vault-auto-lock null"});
    EXPECT_GE(watch_now() - touched, 120u) << "the minutes of the last change";
    // This watcher continues on the clock the auto-lock run has already moved by about 120
    // seconds. It fires at 180 seconds from the touch and not 180 later, with up to one 30-second
    // check allowed on top.
    spawned[2]();
    EXPECT_EQ(sink->events, (std::vector<std::string>{"vault-auto-lock null", "vault-key-locked null"}));
    EXPECT_GE(watch_now() - touched, 180u);
    EXPECT_LE(watch_now() - touched, 210u);
    EXPECT_EQ(key_locks.load(), 1);
    EXPECT_FALSE(state.get_master_key());

    // Both limits change again, but the key lock has wiped the keys, so the count stays at 5.
    set_minutes(5, 10);
    EXPECT_EQ(spawned.size(), 5u);
}

TEST_F(LockTest, KeyLockCommitsThePendingChangeAndWipesEverything) {
    ASSERT_TRUE(unlock(kPassword));
    // The page is changed on disk and then recorded as a pending change, which has not been
    // committed yet. The key lock has to commit it itself, as no later commit would come while the
    // vault is locked.
    spit(dir.path() / "general" / "note.md", "---\nid: x\ntitle: Edited page\n---\nbody\n");
    ASSERT_TRUE(history::record_git_change(git_state, "Edited page"));
    inbox_running = true;

    vault::KeyLockServices ks;
    int approvals = 0, limiter = 0, sync = 0;
    ks.clear_approvals = [&] { ++approvals; };
    ks.clear_read_limiter = [&] { ++limiter; };
    ks.flush_and_stop_sync = [&] { ++sync; };
    ks.inbox_running = &inbox_running;
    ks.git = &git_state;
    ks.search = &search;
    ASSERT_TRUE(vault::key_lock_vault(state, ks));

    // The prefix is 23 bytes long: 20 for the words with their spaces and 3 for the dash in UTF-8.
    // The rest of the subject line is left out of the comparison.
    EXPECT_EQ(git(dir.path(), "log -1 --format=%s").substr(0, 23), "Update: Edited page \u2014");
    // The status is asked for the page's folder alone, so files changed elsewhere in the vault do
    // not affect the answer.
    EXPECT_EQ(git(dir.path(), "status --porcelain -- general"), "");
    EXPECT_FALSE(state.get_master_key());
    EXPECT_FALSE(state.get_group_key());
    EXPECT_EQ(state.get_vault_path(), dir.path());
    EXPECT_FALSE(state.key_lock_running->load());
    EXPECT_FALSE(inbox_running.load());
    EXPECT_EQ(approvals + limiter + sync, 3);
    EXPECT_FALSE(search.lock()->get().has_value());
    auto view = git_state.view_batch();
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->pending);
    EXPECT_FALSE(view->vault_path);  // nothing more is committed until the next unlock

    // Twice in a row: nothing left, still fine.
    ASSERT_TRUE(vault::key_lock_vault(state, ks));
}

TEST_F(LockTest, APoisonedKeyLockIsReported) {
    ASSERT_TRUE(unlock(kPassword));
    // A poisoned holder refuses access from now on, so the wipe of the master key cannot be
    // carried out. The call must say so, since reporting success would let the caller believe that
    // the keys are gone.
    state.master_key->poison();
    vault::KeyLockServices ks;
    auto r = vault::key_lock_vault(state, ks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "internal lock error");
    EXPECT_TRUE(state.get_group_key());  // the group key's step never ran
}

}  // namespace
