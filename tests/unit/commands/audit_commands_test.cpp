// The access-log reader and the credential reports through the dispatcher: their refusals, the
// reader's cap and its error prefix.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/access_log.hpp"
#include "commands/json_value.hpp"
#include "support/command_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_vault.hpp"
#include "vault/vault_state.hpp"

namespace {

using namespace nuvrel::commands;

// Commands are called by name with JSON arguments, and their replies are compared as JSON text.
// The fixture registers one VaultState with the dispatcher and keeps a pointer to it, so a test
// can set a path or open a vault and the next call sees the change. Refusals come back as JSON
// strings, which the text helper builds from plain words for comparison.
class AuditCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { vault_ = commands_.manage(std::make_shared<VaultState>()); }
    Reply call(std::string_view name, std::string_view json) { return commands_.call(name, json); }
    static std::string text(std::string_view s) { return nuvrel::base::json::compact(nlohmann::json(std::string(s))); }

    std::shared_ptr<VaultState> vault_;
    nuvrel::testing::CommandFixture commands_;
    nuvrel::testing::TempVault dir_{"nuvrel-audit-cmd"};
};

TEST_F(AuditCommandsTest, NoVault) {
    // The row with limit -1 gets the argument error although no vault is open either, so arguments
    // are decoded before the command looks at the vault.
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    } cases[] = {
        {"read_access_log", R"({"limit":3})", "Vault not open"},
        {"read_access_log", R"({"limit":-1})",
         "invalid args `limit` for command `read_access_log`: invalid value: integer `-1`, expected usize"},
        {"utility_password_health", "{}", "vault not open"},
        {"utility_rotation_due", "{}", "vault not open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Reply r = call(c.command, c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.json, text(c.error));
    }
    // A folder without its key still serves the log, not the reports.
    ASSERT_TRUE(vault_->set_vault_path(dir_.path()));
    // A null clientId is accepted as no filter, and a log with no entries reads as an empty array.
    EXPECT_EQ(call("read_access_log", R"({"limit":3,"clientId":null})").json, "[]");
    EXPECT_EQ(call("utility_rotation_due", "{}").json, text("vault not open"));
}

TEST_F(AuditCommandsTest, ReaderCapAndError) {
    dir_.open(*vault_);
    nuvrel::api::AccessEntry e;
    e.ts = nuvrel::base::UtcDateTime::from_unix(1'800'000'000);
    e.client_id = "c";
    // The entries share one timestamp and differ only in target. Of the 1005 written, a request
    // for 5000 returns 1000, newest first, so the first is /t/1004 and the oldest five are left
    // out.
    for (int i = 0; i < 1005; ++i) {
        e.target = fmt::format("/t/{}", i);
        ASSERT_TRUE(nuvrel::api::append_access_entry(dir_.path(), e, 12));
    }
    Reply r = call("read_access_log", R"({"limit":5000})");
    ASSERT_TRUE(r.ok) << r.json;
    auto j = nlohmann::json::parse(r.json);
    ASSERT_EQ(j.size(), 1000u);
    EXPECT_EQ(j[0]["target"], "/t/1004");

    // Putting a plain file where the log folder was makes the read fail with the system's "not a
    // directory" error, number 20 on Linux. The vault stays open, so the reports below still work.
    std::filesystem::remove_all(nuvrel::vault::access_log_dir(dir_.path()));
    ASSERT_TRUE(nuvrel::testing::spit(nuvrel::vault::access_log_dir(dir_.path()), "x"));
    EXPECT_EQ(call("read_access_log", R"({"limit":1})").json,
              text("Could not read the access log: Not a directory (os error 20)"));

    // An empty vault with its key: empty reports.
    EXPECT_EQ(call("utility_password_health", "{}").json,
              R"({"entries":[],"summary":{"total":0,"by_score":{},"reused_count":0}})");
    EXPECT_EQ(call("utility_rotation_due", "{}").json, R"({"max_age_days":180,"due":[]})");
}

}  // namespace
