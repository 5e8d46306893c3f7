// The git scheduler's commands and the Drive authorisation through the dispatcher, as the front
// end calls them.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/dispatcher.hpp"
#include "commands/states.hpp"
#include "support/command_fixture.hpp"
#include "support/temp_dir.hpp"
#include "sync/scheduler.hpp"
#include "vault/vault_state.hpp"

namespace {

using namespace nuvrel::commands;

class SyncCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        vault_ = f_.manage(std::make_shared<VaultState>());
        sync_ = f_.manage(std::make_shared<SyncState>());
    }
    Reply call(std::string_view name, std::string_view json) { return f_.call(name, json); }

    nuvrel::testing::CommandFixture f_;
    std::shared_ptr<VaultState> vault_;
    std::shared_ptr<SyncState> sync_;
    nuvrel::testing::TempDir dir_{"nuvrel-sync-cmd"};
};

TEST_F(SyncCommandsTest, UnconfiguredScheduler) {
    struct Case {
        const char* name;
        const char* args;
        bool ok;
        const char* reply;
    } cases[] = {
        {"sync_status", "{}", true,
         R"({"backend":"none","state":"disabled","last_sync":null,"last_error":null,"pending_conflicts":0})"},
        {"sync_now", "{}", false, R"("sync not configured")"},
        {"sync_stop", "{}", true, "null"},
        {"sync_resolve_conflict", R"({"path":"a.md","resolution":"keep_both"})", false, R"("sync not configured")"},
        {"sync_resolve_conflict", R"({"path":"a.md","resolution":"merge"})", false,
         R"("invalid args `resolution` for command `sync_resolve_conflict`: unknown variant `merge`, expected one of `keep_local`, `keep_remote`, `keep_both`")"},
        {"sync_resolve_conflict", R"({"path":"a.md"})", false,
         R"("invalid args `resolution` for command `sync_resolve_conflict`: command sync_resolve_conflict missing required key resolution")"},
        {"sync_configure", R"({"backend":"hosted"})", false, R"("sync not configured")"},
        {"sync_configure", R"({"backend":"ftp"})", false, R"("sync not configured")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        Reply r = call(c.name, c.args);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.json, c.reply);
    }
}

TEST_F(SyncCommandsTest, ConfigureWithAnOpenVault) {
    ASSERT_TRUE(vault_->set_vault_path(dir_.path()));
    for (const char* backend : {"hosted", "gdrive", "local_git", "disabled"}) {
        Reply r = call("sync_configure",
                       std::string(R"({"backend":")") + backend + R"(","remoteUrl":"https://x","intervalSecs":30})");
        EXPECT_TRUE(r.ok) << backend;
        EXPECT_EQ(r.json, "null");
    }
    Reply bad = call("sync_configure", R"({"backend":"ftp"})");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.json, R"("sync backend not supported: ftp")");
    // Nothing was attached: the scheduler still answers as unconfigured.
    EXPECT_EQ(call("sync_now", "{}").json, R"("sync not configured")");
}

TEST_F(SyncCommandsTest, DriveAuthorisationIsNotConfigured) {
    constexpr const char* kText =
        R"x("Google Drive credentials not configured (GOOGLE_CLIENT_ID / GOOGLE_CLIENT_SECRET)")x";
    for (int i = 0; i < 2; ++i) {
        Reply r = call("sync_v2_gdrive_auth", "{}");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.json, kText);
    }
    ASSERT_TRUE(vault_->set_vault_path(dir_.path()));
    EXPECT_EQ(call("sync_v2_gdrive_auth", "{}").json, kText);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));  // nothing read or written
}

TEST_F(SyncCommandsTest, PoisonedSchedulerState) {
    sync_->slot.poison();
    EXPECT_EQ(
        call("sync_status", "{}").json,
        R"({"backend":"none","state":"disabled","last_sync":null,"last_error":"internal lock error","pending_conflicts":0})");
    EXPECT_EQ(call("sync_now", "{}").json, R"("lock poisoned")");
    EXPECT_EQ(call("sync_stop", "{}").json, "null");
}

}  // namespace
