// The pairing window as the commands open and report it and the pairing route consumes it,
// on a clock the test moves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/approvals.hpp"
#include "api/routes/pair.hpp"
#include "commands/api_host.hpp"
#include "commands/states.hpp"
#include "history/git_state.hpp"
#include "search/search_state.hpp"
#include "support/command_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"
#include "vault/clients.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

using namespace std::chrono_literals;

class Pairing : public ::testing::Test {
protected:
    Pairing() {
        pairing->clock = &clock;
        f.manage(std::make_shared<SearchState>());
        f.manage(std::make_shared<GitState>(history::GitStateOptions{nullptr, /*start_worker=*/false}));
        f.manage(std::make_shared<ApprovalManager>());
        f.manage(std::make_shared<SecretReadLimiter>());
        f.manage(std::make_shared<BrowserJobs>());
        f.manage(std::make_shared<SshAgentState>());
        host = make_desktop_api_host(*f.registry(), base::null_event_sink(), {});
    }
    std::string call(std::string_view name, std::string_view args) { return f.call(name, args).json; }
    api::Response pair() {
        const api::ApiContext ctx{host};
        const api::Request req;
        const std::map<std::string, std::string> params;
        return api::api_pair(api::RouteInput{ctx, req, nullptr, params});
    }
    static std::string code_of(const api::Response& r) {
        return nlohmann::json::parse(r.body).value("/error/code"_json_pointer, std::string());
    }

    testing::TestClock clock;
    testing::TempDir dir;
    testing::CommandFixture f;
    std::shared_ptr<VaultState> vault = f.manage(std::make_shared<VaultState>());
    std::shared_ptr<PairingState> pairing = f.manage(std::make_shared<PairingState>());
    std::shared_ptr<api::ApiHost> host;
};

TEST_F(Pairing, OpeningNeedsAVaultThenAnExactScope) {
    EXPECT_EQ(call("begin_extension_pairing", R"({"scope":"bogus"})"), R"("Vault not open")");
    ASSERT_TRUE(vault->set_vault_path(dir.path()));
    for (std::string_view s : {"Notes", " secrets", ""})
        EXPECT_EQ(call("begin_extension_pairing", nlohmann::json{{"scope", s}}.dump()),
                  nlohmann::json("unknown scope '" + std::string(s) + "' \u2014 expected notes or secrets").dump());
    EXPECT_EQ(call("extension_pairing_status", "{}"), R"({"armed":false,"secondsLeft":0})");
}

TEST_F(Pairing, OneTokenPerWindowUntilItsLastInstant) {
    ASSERT_TRUE(vault->set_vault_path(dir.path()));
    ASSERT_EQ(call("begin_extension_pairing", R"({"scope":"notes"})"), "null");
    EXPECT_EQ(call("extension_pairing_status", "{}"), R"({"armed":true,"secondsLeft":120})");
    clock.advance(119'500ms);
    EXPECT_EQ(call("extension_pairing_status", "{}"), R"({"armed":true,"secondsLeft":0})");
    auto first = pair();
    ASSERT_EQ(first.status, 200) << first.body;
    auto j = nlohmann::ordered_json::parse(first.body);
    EXPECT_TRUE(j["token"].get<std::string>().starts_with("nvrn_"));
    EXPECT_EQ(j["scope"], "notes");
    auto second = pair();
    EXPECT_EQ(second.status, 403);
    EXPECT_EQ(code_of(second), "PAIRING_CLOSED");
    auto reg = vault::load_client_registry(dir.path());
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg->clients.size(), 1u);
    EXPECT_EQ(reg->clients[0].kind, "extension");
    EXPECT_EQ(reg->clients[0].scope, vault::ClientScope::Notes);

    // A later window with the other scope restarts the count; at 120 s it is closed.
    ASSERT_EQ(call("begin_extension_pairing", R"({"scope":"notes"})"), "null");
    clock.advance(60s);
    ASSERT_EQ(call("begin_extension_pairing", R"({"scope":"secrets"})"), "null");
    clock.advance(119s);
    EXPECT_EQ(call("extension_pairing_status", "{}"), R"({"armed":true,"secondsLeft":1})");
    clock.advance(1s);
    EXPECT_EQ(code_of(pair()), "PAIRING_CLOSED");
    EXPECT_EQ(call("extension_pairing_status", "{}"), R"({"armed":false,"secondsLeft":0})");
    EXPECT_EQ(vault::load_client_registry(dir.path())->clients.size(), 1u);
}

TEST_F(Pairing, ALockedVaultConsumesTheWindow) {
    ASSERT_TRUE(vault->set_vault_path(dir.path()));
    ASSERT_EQ(call("begin_extension_pairing", R"({"scope":"secrets"})"), "null");
    **vault->vault_path.lock() = std::nullopt;
    auto locked = pair();
    EXPECT_EQ(locked.status, 403);
    EXPECT_EQ(
        locked.body,
        R"({"error":{"code":"VAULT_LOCKED","message":"Vault is locked — unlock the desktop app","details":{"reason":"Vault is locked"}}})");
    ASSERT_TRUE(vault->set_vault_path(dir.path()));
    EXPECT_EQ(code_of(pair()), "PAIRING_CLOSED");
    EXPECT_FALSE(std::filesystem::exists(vault::clients_path(dir.path())));
}

}  // namespace
}  // namespace nuvrel::commands
