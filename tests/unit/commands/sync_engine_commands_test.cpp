// The hosted sync commands through the dispatcher, as the front end calls them, without a
// service: what each answers without a vault, without sync, with a sync.json but no engine, and
// beside an engine in the slot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "base/runtime.hpp"
#include "commands/dispatcher.hpp"
#include "commands/states.hpp"
#include "commands/sync_engine.hpp"
#include "hosted/auto_sync.hpp"
#include "hosted/engine.hpp"
#include "support/command_fixture.hpp"
#include "support/memory_keychain.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_state.hpp"
#include "vault/keychain_entries.hpp"
#include "vault/vault_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvrel::commands;
using nuvrel::base::SecretBytes;

SecretBytes some_key() {
    auto r = nuvrel::base::random_array<32>();
    return SecretBytes(r->begin(), r->end());
}

class SyncEngineCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        nuvrel::platform::set_default_keychain_for_test(&keychain_);
        vault_ = f_.manage(std::make_shared<VaultState>());
        slots_ = f_.manage(std::make_shared<SyncV2Managed>());
        fs::create_directories(dir_ / ".securenotes");
    }
    void TearDown() override {
        retire_sync_engine(*slots_);
        nuvrel::platform::set_default_keychain_for_test(nullptr);
    }
    Reply call(std::string_view name, std::string_view json = "{}") { return f_.call(name, json); }
    void open() { ASSERT_TRUE(vault_->set_vault_path(dir_.path())); }
    void write_state(const nuvrel::sync::SyncStateV2& st) {
        ASSERT_TRUE(nuvrel::sync::write_sync_state(dir_.path(), st));
    }
    static nuvrel::sync::SyncStateV2 state_with_notices() {
        nuvrel::sync::SyncStateV2 st;
        st.backend = "hosted";
        st.group_id = "g-1";
        st.device_id = "dev-1";
        st.last_synced_version = 4;
        st.server_url = "http://127.0.0.1:9/";
        for (std::uint64_t id = 1; id <= 3; ++id) {
            nuvrel::sync::MergeNotice n;
            n.id = id;
            n.at = "2024-05-01T10:00:00+00:00";
            n.version = 4;
            n.path = "general/p" + std::to_string(id) + ".md";
            n.title = "P";
            n.dismissed = id == 2;
            st.merge_notices.push_back(n);
        }
        return st;
    }
    // An engine in the slot, as a setup leaves it; it never reaches a service here.
    std::shared_ptr<nuvrel::hosted::SyncEngine> put_engine() {
        nuvrel::hosted::EngineParts parts;
        parts.vault_path = dir_.path();
        parts.group_key = some_key();
        parts.state = state_with_notices();
        auto engine = std::make_shared<nuvrel::hosted::SyncEngine>(std::move(parts));
        std::lock_guard g(slots_->engine_mutex);
        slots_->engine = engine;
        return engine;
    }

    nuvrel::testing::MemoryKeychain keychain_;
    nuvrel::testing::CommandFixture f_;
    std::shared_ptr<VaultState> vault_;
    std::shared_ptr<SyncV2Managed> slots_;
    nuvrel::testing::TempDir dir_{"nuvrel-sync-engine-cmd"};
};

const char* kSetup = R"({"backend":"hosted","serverUrl":"http://127.0.0.1:9"})";
const char* kVerify =
    R"({"pendingDeviceId":"p","code":"123456","deviceId":"d","backend":"hosted","serverUrl":"http://127.0.0.1:9"})";

TEST_F(SyncEngineCommandsTest, WithoutAVaultEveryCommandSaysSyncIsNotConfigured) {
    for (const char* name :
         {"sync_v2_status", "sync_v2_usage", "sync_v2_merge_notices", "sync_v2_dismiss_merge_notices",
          "sync_v2_disable", "sync_v2_pull", "sync_v2_push", "sync_v2_force_push"}) {
        Reply r = call(name);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.json, R"("sync not configured")") << name;
    }
    EXPECT_EQ(call("sync_v2_setup", kSetup).json, R"("sync not configured")");
    EXPECT_EQ(call("sync_v2_verify", kVerify).json, R"("sync not configured")");
}

TEST_F(SyncEngineCommandsTest, AnOpenVaultWithoutSync) {
    open();
    ASSERT_TRUE(vault_->set_group_key(some_key()));
    const struct {
        const char* name;
        bool ok;
        const char* reply;
    } cases[] = {
        {"sync_v2_status", true, R"({"configured":false,"engine_active":false})"},
        {"sync_v2_merge_notices", true, "[]"},
        {"sync_v2_disable", true, "null"},
        {"sync_v2_usage", false, R"("sync not configured")"},
        {"sync_v2_dismiss_merge_notices", false, R"("sync not configured")"},
        {"sync_v2_pull", false, R"("sync not configured")"},
    };
    for (const auto& c : cases) {
        Reply r = call(c.name);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.json, c.reply) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir_ / ".securenotes/sync.json"));
}

TEST_F(SyncEngineCommandsTest, SyncSetUpButNoEngineForWantOfTheGroupKey) {
    open();
    write_state(state_with_notices());
    Reply status = call("sync_v2_status");
    ASSERT_TRUE(status.ok) << status.json;
    EXPECT_EQ(status.json,
              R"({"configured":true,"engine_active":false,"vault_mismatch":null,"backend":"hosted","group_id":"g-1",)"
              R"("device_id":"dev-1","last_synced_version":4,"server_url":"http://127.0.0.1:9/",)"
              R"("merge_notices_pending":2})");
    // The notices come from the file, dismissed ones too, keys in their order.
    Reply notices = call("sync_v2_merge_notices");
    ASSERT_TRUE(notices.ok);
    auto list = nlohmann::ordered_json::parse(notices.json);
    ASSERT_EQ(list.size(), 3u);
    std::vector<std::string> keys;
    for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "at", "version", "path", "title", "mine_lost", "kept_updated_at",
                                              "lost_updated_at", "dismissed"}));
    EXPECT_EQ(list[1]["dismissed"], true);
    const std::string unlock =
        R"("sync needs a password unlock \u2014 please lock the vault and unlock with your password once to continue syncing")";
    EXPECT_EQ(call("sync_v2_pull").json, nlohmann::json::parse(unlock).dump(-1, ' ', false));
    EXPECT_EQ(call("sync_v2_dismiss_merge_notices").ok, false);
}

TEST_F(SyncEngineCommandsTest, AnUnreadableSyncStateIsReportedAndDisableStillRemovesIt) {
    open();
    { std::ofstream(dir_ / ".securenotes/sync.json") << "{ not json"; }
    for (const char* name : {"sync_v2_status", "sync_v2_merge_notices"}) {
        Reply r = call(name);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_TRUE(r.json.starts_with(R"("JSON error: )")) << name << " " << r.json;
    }
    Reply off = call("sync_v2_disable");
    EXPECT_TRUE(off.ok) << off.json;
    EXPECT_FALSE(fs::exists(dir_ / ".securenotes/sync.json"));
}

TEST_F(SyncEngineCommandsTest, SetupAndVerifyTakeOnlyTheHostedBackend) {
    open();
    EXPECT_EQ(call("sync_v2_setup", R"({"backend":"gdrive","serverUrl":"http://127.0.0.1:9"})").json,
              R"("sync backend not supported: gdrive")");
    EXPECT_EQ(call("sync_v2_verify", R"({"pendingDeviceId":"p","code":"1","deviceId":"d","backend":"gdrive",)"
                                     R"("serverUrl":"http://127.0.0.1:9"})")
                  .json,
              R"("sync backend not supported: gdrive")");
    EXPECT_EQ(keychain_.size(), 0u);
}

TEST_F(SyncEngineCommandsTest, BesideARunningEngine) {
    open();
    write_state(state_with_notices());
    ASSERT_TRUE(nuvrel::vault::ensure_device_key("tok", "dev-1", keychain_));
    auto engine = put_engine();

    EXPECT_EQ(call("sync_v2_setup", kSetup).json, "\"sync v2 already configured \u2014 disable first\"");
    EXPECT_EQ(call("sync_v2_verify", kVerify).json, R"("sync v2 already configured")");
    EXPECT_EQ(keychain_.size(), 1u);

    // The status reads the file and sees the engine; the notices come from the engine. An
    // engine alone sends nothing by itself: sync runs once its auto-sync task is beside it.
    EXPECT_EQ(nlohmann::json::parse(call("sync_v2_status").json)["engine_active"], false);
    auto runtime = nuvrel::base::make_runtime({.loop_threads = 1, .blocking_threads = 1});
    {
        std::lock_guard g(slots_->auto_sync_mutex);
        slots_->auto_sync_task = nuvrel::hosted::start_auto_sync(*runtime, engine, std::chrono::hours{1});
    }
    Reply status = call("sync_v2_status");
    ASSERT_TRUE(status.ok);
    auto s = nlohmann::json::parse(status.json);
    EXPECT_EQ(s["engine_active"], true);
    EXPECT_EQ(s["merge_notices_pending"], 2);
    ASSERT_TRUE(call("sync_v2_dismiss_merge_notices").ok);
    auto on_disk = nuvrel::sync::read_sync_state(dir_.path());
    ASSERT_TRUE(on_disk && *on_disk);
    for (const auto& n : (*on_disk)->merge_notices) EXPECT_TRUE(n.dismissed);
    EXPECT_EQ(nlohmann::json::parse(call("sync_v2_status").json)["merge_notices_pending"], 0);
    EXPECT_EQ(nlohmann::json::parse(call("sync_v2_merge_notices").json).size(), 3u);

    // Disable: the engine is retired, the slot empty, the file and the device key gone.
    ASSERT_EQ(call("sync_v2_disable").json, "null");
    EXPECT_TRUE(engine->retired());
    {
        std::lock_guard g(slots_->engine_mutex);
        EXPECT_EQ(slots_->engine, nullptr);
    }
    EXPECT_FALSE(fs::exists(dir_ / ".securenotes/sync.json"));
    EXPECT_EQ(keychain_.size(), 0u);
    EXPECT_EQ(call("sync_v2_status").json, R"({"configured":false,"engine_active":false})");
    runtime->shutdown();
}

TEST_F(SyncEngineCommandsTest, AnotherVaultsUnlockRetiresTheEngine) {
    open();
    auto engine = put_engine();
    retire_engine_of_other_vault(*slots_, dir_.path());
    EXPECT_FALSE(engine->retired());
    retire_engine_of_other_vault(*slots_, dir_ / "elsewhere");
    EXPECT_TRUE(engine->retired());
    std::lock_guard g(slots_->engine_mutex);
    EXPECT_EQ(slots_->engine, nullptr);
}

}  // namespace
