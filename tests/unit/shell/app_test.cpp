// The application handle: registered states, the desktop host's lookups and the command host.
#include "shell/app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "commands/json_value.hpp"
#include "history/git_state.hpp"
#include "search/search_state.hpp"
#include "shell/command_thread.hpp"
#include "ssh_agent/agent_state.hpp"
#include "vault/clients.hpp"
#include "vault/vault_state.hpp"

namespace {

using namespace nuvrel;
using commands::Arguments;

// The states belong to the application and a host just looks them up, so hosts made from different
// copies of the handle must return the same pointers.
TEST(DesktopHost, HostsMadeAtDifferentTimesGiveTheSameInstances) {
    auto app = shell::App::create();
    auto first = shell::make_desktop_host(app);
    auto copy = app;  // another copy of the handle, as a server would hold
    auto second = shell::make_desktop_host(copy);
    EXPECT_EQ(first->vault_state(), second->vault_state());
    EXPECT_EQ(first->search_state(), second->search_state());
    EXPECT_EQ(first->git_state(), second->git_state());
    EXPECT_EQ(first->approval_manager(), second->approval_manager());
    EXPECT_EQ(first->secret_read_limiter(), second->secret_read_limiter());
    EXPECT_EQ(first->browser_jobs(), second->browser_jobs());
    EXPECT_EQ(first->pairing_state(), second->pairing_state());
    // Two null pointers would also compare equal above, so each state is checked for being present
    // as well.
    for (bool registered :
         {first->vault_state() != nullptr, first->search_state() != nullptr, first->git_state() != nullptr,
          first->approval_manager() != nullptr, first->secret_read_limiter() != nullptr,
          first->browser_jobs() != nullptr, first->pairing_state() != nullptr})
        EXPECT_TRUE(registered);

    // Both answer for the application's one agent state, as it changes.
    struct Loop final : ssh_agent::SshAgentStop {
        // The least a stop handle can be: this test ends the run through finish, so nothing has to
        // be signalled.
        void send() override {}
        bool sent() const override { return false; }
    };
    auto agent = shell::ssh_agent_state(app);
    ASSERT_TRUE(agent);
    EXPECT_FALSE(first->ssh_agent_running() || second->ssh_agent_running());
    const auto loop = std::make_shared<Loop>();
    const auto launched =
        agent->launch([&] { return std::expected<std::shared_ptr<ssh_agent::SshAgentStop>, std::string>(loop); });
    // Two checks in one: that launch returned no error, and that the value it returned is itself
    // true.
    ASSERT_TRUE(launched && *launched);
    EXPECT_TRUE(first->ssh_agent_running() && second->ssh_agent_running());
    // Finishing takes the same loop object that launch was given, and both hosts then report the
    // agent as stopped without being told.
    agent->finish(*loop);
    EXPECT_FALSE(first->ssh_agent_running() || second->ssh_agent_running());
    app.shutdown();
}

// Joins the event name and payload with a blank, so one string comparison covers both. The lock
// lets events arrive from any thread.
struct Recorder : base::EventSink {
    std::mutex m;
    std::vector<std::string> lines;
    void emit(std::string_view e, std::string_view p) override {
        std::lock_guard lock(m);
        lines.push_back(std::string(e) + " " + std::string(p));
    }
};

TEST(DesktopHost, ModeNoticeAndSpawn) {
    auto events = std::make_shared<Recorder>();
    shell::App::Options o;
    o.events = events;
    auto app = shell::App::create(o);
    auto host = shell::make_desktop_host(app);
    EXPECT_EQ(host->mode_name(), "desktop");
    host->notify_pages_changed();
    // The future makes the test wait until the job has run. A host that ran the job inline would
    // report the test's own thread id and fail the comparison.
    std::promise<std::thread::id> ran;
    host->spawn([&] { ran.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
    ASSERT_EQ(events->lines.size(), 1u);
    EXPECT_EQ(events->lines[0], "pages-changed null");
    app.shutdown();
}

// Guards against states kept in globals: two applications in one process must each have their own.
TEST(DesktopHost, TwoApplicationsDoNotShareStates) {
    auto a = shell::App::create();
    auto b = shell::App::create();
    EXPECT_NE(shell::make_desktop_host(a)->pairing_state(), shell::make_desktop_host(b)->pairing_state());
    a.shutdown();
    b.shutdown();
}

// States are looked up by type, so one left out of the registration compiles and shows up just as
// an empty result at run time. A new managed state needs a line here.
TEST(App, EveryManagedStateIsRegistered) {
    auto app = shell::App::create();
    const auto& r = *app.registry();
    EXPECT_TRUE(r.try_state<commands::PairingState>());
    EXPECT_TRUE(r.try_state<commands::VaultState>());
    EXPECT_TRUE(r.try_state<commands::SearchState>());
    EXPECT_TRUE(r.try_state<commands::GitState>());
    EXPECT_TRUE(r.try_state<commands::SyncState>());
    EXPECT_TRUE(r.try_state<commands::SyncV2Managed>());
    EXPECT_TRUE(r.try_state<commands::LocalApiState>());
    EXPECT_TRUE(r.try_state<commands::ApprovalManager>());
    EXPECT_TRUE(r.try_state<commands::BrowserJobs>());
    EXPECT_TRUE(r.try_state<commands::SshAgentState>());
    EXPECT_TRUE(r.try_state<commands::SecretReadLimiter>());
    EXPECT_TRUE(r.try_state<commands::InboxState>());
    EXPECT_FALSE(r.try_state<commands::InboxState>()->running.load());
    app.shutdown();
}

class CommandHostTest : public ::testing::Test {
protected:
    commands::Reply call(std::string_view name, std::string_view json) {
        // The parsed result is dereferenced at once, so callers must pass valid JSON text.
        return host_.call_and_wait(name, *Arguments::from_json_text(json));
    }
    shell::App app_ = shell::App::create();
    // Built from app_ and therefore declared after it: members are constructed in order of
    // declaration and destroyed in reverse, so the host goes away before the test's handle.
    shell::CommandHost host_{app_};
};

TEST_F(CommandHostTest, UnknownNameIsNotFound) {
    // Only a spelling that matches exactly finds a command, and the failure text quotes the name
    // as it was given. The reply is JSON in this case too, hence the inner quotes.
    auto r = call("Search_pages", "{}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, R"("Command Search_pages not found")");
}

TEST_F(CommandHostTest, CancelPairingClosesTheWindowAndRefusesItsRequests) {
    auto pairing = app_.state<commands::PairingState>();
    // The window is opened first so that the request is accepted and still waiting when the cancel
    // arrives.
    pairing->open(vault::ClientScope::Secrets);
    api::PairingRequest asked;
    asked.origin = "chrome-extension://x";
    auto waiting = pairing->ask(asked);
    ASSERT_TRUE(waiting);
    // Arguments the command does not know are no error.
    auto r = call("cancel_extension_pairing", R"({"ignored":true})");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, "null");
    EXPECT_FALSE(pairing->status().armed);
    // Decided, yet with nothing to take: the waiting request ends as a refusal instead of staying
    // pending.
    EXPECT_TRUE(pairing->decided(waiting->request.id));
    EXPECT_FALSE(pairing->take(waiting->request.id));
}

// Cancelling is harmless when no window is open, so a caller need not look at the status first.
TEST_F(CommandHostTest, CancelPairingWithoutAWindowAnswersNull) {
    EXPECT_EQ(call("cancel_extension_pairing", "{}").json, "null");
    EXPECT_FALSE(app_.state<commands::PairingState>()->status().armed);
}

TEST_F(CommandHostTest, CallsAreAnsweredInOrderOfArrival) {
    std::vector<std::string> order;
    std::mutex m;
    std::vector<std::shared_ptr<commands::Responder>> rs;
    for (int i = 0; i < 20; ++i) {
        // The index is captured by value because the loop variable has moved on by the time the
        // answer comes. The list is shared by reference and locked, since answers arrive on the
        // command thread.
        auto r = std::make_shared<commands::Responder>([&, i](commands::Reply) {
            std::lock_guard lock(m);
            order.push_back(std::to_string(i));
        });
        host_.call(commands::Invocation{"cancel_extension_pairing", Arguments(), r});
    }
    call("cancel_extension_pairing", "{}");  // the thread is serial: all before have answered
    // The count is checked first, so the loop below cannot index past the end if an answer is
    // lost.
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], std::to_string(i));
}

}  // namespace
