// The pairing window as the commands open, report and answer it and the pairing route waits in
// it, on a clock the test moves. The route's wait is driven here as the server drives it: a look,
// then the reply.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/approvals.hpp"
#include "api/routes/pair.hpp"
#include "api/signal_wait.hpp"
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

// Drives the pairing window from both of its sides over one shared state: call() plays the desktop
// user through the commands, and pair() plays an extension through the API route. A request that
// must wait comes back from pair() with a wait object instead of a final reply. The test then
// answers it by the id that waiting() reads from the status command, and finish() turns the wait
// into the reply the extension would see. The vault has to be open before the window is, and the
// window before a request can park. The clients written to the vault folder are the proof of
// whether anything was issued.
class Pairing : public ::testing::Test {
protected:
    Pairing() {
        // The test clock goes in before any window is opened, so deadlines and seconds left move
        // only when a test advances it.
        pairing->clock = &clock;
        f.manage(std::make_shared<SearchState>());
        f.manage(std::make_shared<GitState>(history::GitStateOptions{nullptr, /*start_worker=*/false}));
        f.manage(std::make_shared<ApprovalManager>());
        f.manage(std::make_shared<SecretReadLimiter>());
        f.manage(std::make_shared<BrowserJobs>());
        f.manage(std::make_shared<SshAgentState>());
        // Built last, from the registry that already holds the vault and pairing states, because
        // member initialisers run before this body. The route therefore sees the window the
        // commands open.
        host = make_desktop_api_host(*f.registry(), base::null_event_sink(), {});
    }
    std::string call(std::string_view name, std::string_view args) { return f.call(name, args).json; }
    // Builds an owner's request with no connection behind it. The origin is passed on as given, so
    // an empty one can be tried too.
    api::Response pair(std::string origin = "chrome-extension://abc") {
        const api::ApiContext ctx{host};
        api::Request req;
        req.origin = std::move(origin);
        req.from_owner = true;
        const std::map<std::string, std::string> params;
        return api::api_pair(api::RouteInput{ctx, req, nullptr, params});
    }
    // The reply a parked pairing gets once its wait is over (at the deadline: no look).
    static api::Response finish(const api::Response& parked, bool deadline = false) {
        // A reply without a wait is already final and comes back unchanged, so callers need not
        // know whether the request was parked.
        if (!parked.wait) return parked;
        // The order of the operands matters: at the deadline the look is skipped and finish() gets
        // false, even if an answer had come in.
        return parked.wait->finish(!deadline && parked.wait->look());
    }
    // The ids of the requests waiting in the window, oldest first.
    std::vector<std::string> waiting() {
        std::vector<std::string> ids;
        const auto status = nlohmann::json::parse(call("extension_pairing_status", "{}"));
        for (const auto& r : status["requests"]) ids.push_back(r["requestId"]);
        return ids;
    }
    // The command answers null for late and unknown ids as well, so this check says nothing about
    // whether the answer took effect; tests look at the reply and the clients for that. ASSERT_EQ
    // leaves only this helper, not the test that called it.
    void answer(const std::string& id, bool accepted) {
        ASSERT_EQ(call("answer_extension_pairing", nlohmann::json{{"requestId", id}, {"accepted", accepted}}.dump()),
                  "null");
    }
    // Gives 0 for a registry that cannot be loaded as well as for an empty one. A test that
    // expects a client loads the registry itself and asserts that it could.
    std::size_t clients() {
        auto reg = vault::load_client_registry(dir.path());
        return reg ? reg->clients.size() : 0;
    }
    // Gives an empty string when the body is JSON without an error code, such as a successful
    // pairing.
    static std::string code_of(const api::Response& r) {
        return nlohmann::json::parse(r.body).value("/error/code"_json_pointer, std::string());
    }

    // The order of the members matters: the clock comes first so that it outlives the pairing
    // state that points to it, and the fixture comes before the states it manages.
    testing::TestClock clock;
    testing::TempDir dir;
    testing::CommandFixture f;
    std::shared_ptr<VaultState> vault = f.manage(std::make_shared<VaultState>());
    std::shared_ptr<PairingState> pairing = f.manage(std::make_shared<PairingState>());
    std::shared_ptr<api::ApiHost> host;
};

TEST_F(Pairing, OpeningNeedsAVaultThenAnExactScope) {
    // The scope is wrong as well, yet the reply names the vault, so the vault is checked first.
    EXPECT_EQ(call("begin_extension_pairing", R"({"scope":"bogus"})"), R"("Vault not open")");
    ASSERT_TRUE(vault->set_vault_path(dir.path()));
    // The scope is matched exactly: no change of case, no trimming, and no default for an empty
    // one.
    for (std::string_view s : {"Notes", " secrets", ""})
        EXPECT_EQ(call("begin_extension_pairing", nlohmann::json{{"scope", s}}.dump()),
                  nlohmann::json("unknown scope '" + std::string(s) + "' \u2014 expected notes or secrets").dump());
    EXPECT_EQ(call("extension_pairing_status", "{}"), R"({"armed":false,"secondsLeft":0,"requests":[]})");
}

TEST_F(Pairing, ARequestWaitsForTheUserAndOnlyTheAcceptedOneGetsTheWindowsToken) {
    ASSERT_TRUE(vault->set_vault_path(dir.path()));
    ASSERT_EQ(call("begin_extension_pairing", R"({"scope":"notes"})"), "null");
    EXPECT_EQ(call("extension_pairing_status", "{}"), R"({"armed":true,"secondsLeft":120,"requests":[]})");
    // Leaves 500 ms of the 120 second window, so a request that got a fresh wait of its own would
    // show at once in the deadline below.
    clock.advance(119'500ms);
    auto first = pair("chrome-extension://first");
    auto second = pair("");
    ASSERT_TRUE(first.wait && second.wait) << first.body;
    EXPECT_EQ(first.wait->deadline - clock.steady_now(), 500ms) << "it waits until the window ends";
    EXPECT_FALSE(first.wait->look());
    EXPECT_EQ(clients(), 0u) << "nothing is issued before the user answers";
    auto shown = nlohmann::json::parse(call("extension_pairing_status", "{}"));
    // Whole seconds are rounded down: the 500 ms left are reported as 0 although both requests
    // still wait.
    EXPECT_EQ(shown["secondsLeft"], 0);
    ASSERT_EQ(shown["requests"].size(), 2u);
    EXPECT_EQ(shown["requests"][0]["origin"], "chrome-extension://first");
    EXPECT_EQ(shown["requests"][1]["origin"], "");
    // Without a connection the calling program is not known.
    EXPECT_EQ(shown["requests"][0]["program"], "");
    EXPECT_EQ(shown["requests"][0]["pid"], nullptr);
    // The exact count makes this test fail when a field is added to or dropped from what the
    // window is told about a request.
    EXPECT_EQ(shown["requests"][0].size(), 5u);

    // The first id is the oldest request, so this accepts `first` and leaves `second` without an
    // answer of its own.
    answer(waiting()[0], true);
    const auto paired = finish(first);
    ASSERT_EQ(paired.status, 200) << paired.body;
    auto j = nlohmann::ordered_json::parse(paired.body);
    EXPECT_TRUE(j["token"].get<std::string>().starts_with("nvrn_"));
    EXPECT_EQ(j["scope"], "notes");
    // The window gave its one client: the other request is refused with it.
    EXPECT_TRUE(second.wait->look());
    EXPECT_EQ(code_of(finish(second)), "PAIRING_CLOSED");
    // A request that arrives after the accept is refused as well; the accept closes the window for
    // later callers, not just for those already waiting.
    EXPECT_EQ(code_of(pair()), "PAIRING_CLOSED");
    EXPECT_EQ(call("extension_pairing_status", "{}"), R"({"armed":false,"secondsLeft":0,"requests":[]})");
    auto reg = vault::load_client_registry(dir.path());
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg->clients.size(), 1u);
    EXPECT_EQ(reg->clients[0].kind, "extension");
    EXPECT_EQ(reg->clients[0].scope, vault::ClientScope::Notes);
}

// Every way a request ends without the user's accept: no token, no client, the closed window's reply.
TEST_F(Pairing, ARefusalTheWindowsEndACancelOrANewWindowGiveNoToken) {
    ASSERT_TRUE(vault->set_vault_path(dir.path()));
    struct Case {
        std::string_view name;
        std::function<void(const std::string& id)> end;
        bool window_stays;  // the window is still open for another request
    };
    const std::vector<Case> cases = {
        {"refused", [this](const std::string& id) { answer(id, false); }, true},
        {"accepted after the end",
         [this](const std::string& id) {
             // Moves exactly to the end of the 120 seconds. The end itself is already outside the
             // window, so the accept that follows issues nothing.
             clock.advance(120s);
             answer(id, true);
         },
         false},
        {"cancelled", [this](const std::string&) { call("cancel_extension_pairing", "{}"); }, false},
        {"a new window", [this](const std::string&) { call("begin_extension_pairing", R"({"scope":"notes"})"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens its own window, with the scope secrets; the last case then replaces it
        // by one for notes, which must not inherit the request parked here.
        ASSERT_EQ(call("begin_extension_pairing", R"({"scope":"secrets"})"), "null");
        auto parked = pair();
        ASSERT_TRUE(parked.wait);
        c.end(waiting().at(0));
        // Each ending has to wake the waiting request. Were look() still false here, the server
        // would hold the connection until the deadline.
        EXPECT_TRUE(parked.wait->look());
        const auto reply = finish(parked);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(
            reply.body,
            R"({"error":{"code":"PAIRING_CLOSED","message":"pairing is not open — ask Nuvrel to connect an extension first"}})");
        EXPECT_TRUE(waiting().empty());
        // A refusal ends one request and leaves the window armed, whereas a cancel or the passing
        // of time disarms it. The new window is armed too, but with an empty list.
        EXPECT_EQ(nlohmann::json::parse(call("extension_pairing_status", "{}"))["armed"], c.window_stays);
        EXPECT_EQ(clients(), 0u);
        // Two of the cases leave a window open; closing it keeps the cases independent of each
        // other.
        call("cancel_extension_pairing", "{}");
    }
    // A wait that ran out unanswered leaves nothing waiting either.
    ASSERT_EQ(call("begin_extension_pairing", R"({"scope":"secrets"})"), "null");
    auto parked = pair();
    EXPECT_EQ(code_of(finish(parked, /*deadline=*/true)), "PAIRING_CLOSED");
    EXPECT_TRUE(waiting().empty());
    // The clock has not moved since the window was opened, so it is the unknown id, not a lapsed
    // window, that keeps this accept from issuing a client.
    answer("no-such-request", true);
    EXPECT_EQ(clients(), 0u);
}

TEST_F(Pairing, AFullWindowAndAClosedOneAnswerAtOnce) {
    ASSERT_TRUE(vault->set_vault_path(dir.path()));
    EXPECT_EQ(code_of(pair()), "PAIRING_CLOSED");
    ASSERT_EQ(call("begin_extension_pairing", R"({"scope":"secrets"})"), "null");
    std::vector<api::Response> parked;
    // All of these come from the same origin and each takes a place of its own; requests are not
    // merged by origin.
    for (std::size_t i = 0; i < api::PairingState::kMaxWaiting; ++i) parked.push_back(pair());
    for (const auto& p : parked) EXPECT_TRUE(p.wait);
    const auto extra = pair();
    EXPECT_FALSE(extra.wait);
    EXPECT_EQ(code_of(extra), "PAIRING_CLOSED");
    // The extra request was turned away and did not push out one that was already waiting.
    EXPECT_EQ(waiting().size(), api::PairingState::kMaxWaiting);
}

TEST_F(Pairing, ALockedVaultConsumesTheWindow) {
    ASSERT_TRUE(vault->set_vault_path(dir.path()));
    ASSERT_EQ(call("begin_extension_pairing", R"({"scope":"secrets"})"), "null");
    **vault->vault_path.lock() = std::nullopt;
    // The window was opened while the vault was open, and the path was cleared afterwards. The
    // request is refused at once instead of being parked until an unlock.
    auto locked = pair();
    EXPECT_FALSE(locked.wait);
    EXPECT_EQ(locked.status, 403);
    EXPECT_EQ(
        locked.body,
        R"({"error":{"code":"VAULT_LOCKED","message":"Vault is locked — unlock the desktop app","details":{"reason":"Vault is locked"}}})");
    ASSERT_TRUE(vault->set_vault_path(dir.path()));
    // With the vault open again the code is PAIRING_CLOSED and no longer VAULT_LOCKED: the refused
    // request used up the window, and the user has to open a new one.
    EXPECT_EQ(code_of(pair()), "PAIRING_CLOSED");
    EXPECT_TRUE(waiting().empty());
    // Stricter than clients(), which would also give 0 for an unreadable file: the registry was
    // never written.
    EXPECT_FALSE(std::filesystem::exists(vault::clients_path(dir.path())));
}

}  // namespace
}  // namespace nuvrel::commands
