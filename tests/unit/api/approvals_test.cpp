// The approval manager: parked requests answered once, for the session or always; time-outs,
// the key lock, a host that cannot ask and the bound on waiting entries.
#include "api/approvals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

#include "api/approvals_asio.hpp"
#include "base/runtime_asio.hpp"
#include "support/fake_api_host.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "vault/approval_grants.hpp"

namespace nuvrel::api {
namespace {

// One request's answer as the waiting side sees it.
struct Outcome {
    // Becomes 1 for an approval and 0 for a refusal. The coroutine stores it on the runtime's side
    // while the test's thread polls it, so it has to be atomic.
    std::atomic<int> value{-1};  // -1 while waiting
    bool answered() const { return value != -1; }
};

class Approvals : public ::testing::Test {
protected:
    // A host that can ask the user and has no vault.
    Approvals() {
        host.vault = nullptr;
        // The same manager parks what request() starts and takes the tests' answers, so an id read
        // from the host's shown list can be answered directly.
        host.approvals = manager;
        host.can_show = true;
    }
    // For ("c1", "a.md") the client name is "Name of c1" and the tool name "page.read
    // /api/pages/a.md". The tool name keeps that prefix under another action too, so a test of
    // actions has to look at the action itself. The closing 1 comes back as recent_secret_reads.
    ApprovalQuestion question(std::string client, std::string target, std::string action = "page.read") {
        return ApprovalQuestion{
            dir.path(), client, "Name of " + client, std::move(action), target, "page.read /api/pages/" + target, 1};
    }
    // Runs the whole rule as a coroutine on the runtime; the outcome fills in when it ends.
    std::shared_ptr<Outcome> request(ApprovalQuestion q) {
        // Shared by the test and the coroutine, so either may let go first: a test can drop its
        // outcome while the request still waits.
        auto out = std::make_shared<Outcome>();
        boost::asio::co_spawn(
            parts->loop,
            [this, q = std::move(q), out]() -> boost::asio::awaitable<void> {
                out->value = (co_await request_secret_approval(host, q)) ? 1 : 0;
            },
            boost::asio::detached);
        return out;
    }
    // Waits until the request was shown and answers the last id shown.
    std::string wait_shown(std::size_t count) {
        // The shown list also holds requests already answered, so `count` is the running number in
        // the test: the second request needs wait_shown(2) even when the first is gone. The
        // pending check makes sure something is there to answer.
        EXPECT_TRUE(
            testing::wait_until([&] { return host.shown_now().size() >= count && manager->pending_count() > 0; }));
        return host.shown_now().at(count - 1).request_id;
    }
    bool ends_with(const std::shared_ptr<Outcome>& o, int v) {
        // The wait comes first because -1 would compare as a mismatch. A request that stays
        // unanswered gives false once wait_until's default limit has passed.
        return testing::wait_until([&] { return o->answered(); }) && o->value == v;
    }

    testing::TempDir dir;
    std::shared_ptr<ApprovalManager> manager = std::make_shared<ApprovalManager>();
    testing::FakeApiHost host;
    // Declared after the manager and the host, so it is destroyed before them: the coroutines it
    // runs use both through `this`.
    std::shared_ptr<base::Runtime> runtime = base::make_runtime({2, 1});
    std::optional<base::AsioParts> parts = base::asio_parts(*runtime);
};

TEST_F(Approvals, OnceApprovesThisRequestOnly) {
    auto first = request(question("c1", "a.md"));
    const auto id = wait_shown(1);
    const auto r = host.shown_now()[0];
    EXPECT_EQ(r.request_id.size(), 36u);
    // In the 8-4-4-4-12 text form of a UUID, index 14 (8 + 1 + 4 + 1) is the version digit; 4
    // marks a random one.
    EXPECT_EQ(r.request_id[14], '4');
    EXPECT_EQ(r.tool_name, "page.read /api/pages/a.md");
    EXPECT_EQ(r.page_path, "a.md");
    EXPECT_EQ(r.target, "a.md");
    EXPECT_EQ(r.client_id, "c1");
    EXPECT_EQ(r.client_name, "Name of c1");
    EXPECT_EQ(r.recent_secret_reads, 1u);
    ASSERT_TRUE(manager->answer_approval_request(id, true, "once", dir.path()));
    EXPECT_TRUE(ends_with(first, 1));
    EXPECT_EQ(manager->pending_count(), 0u);

    // The very same question is asked again: it must be shown under a new id, which proves that
    // "once" left no approval behind.
    auto second = request(question("c1", "a.md"));
    const auto id2 = wait_shown(2);
    EXPECT_NE(id2, id);
    ASSERT_TRUE(manager->answer_approval_request(id2, false, "once", dir.path()));
    EXPECT_TRUE(ends_with(second, 0));
    EXPECT_TRUE(vault::load_approval_grants(dir.path()).empty());
}

TEST_F(Approvals, RememberTextIsCheckedFirst) {
    auto waiting = request(question("c1", "a.md"));
    const auto id = wait_shown(1);
    // "Once" differs from the accepted word by case alone, so the match is exact.
    for (std::string_view bad : {"Once", "forever", ""}) {
        auto r = manager->answer_approval_request(id, true, bad, dir.path());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "unknown remember value '" + std::string(bad) + "'");
    }
    // The bad word came with an approval, yet the entry is still parked: a rejected answer must
    // not use up the request, and the same id works below.
    EXPECT_EQ(manager->pending_count(), 1u);
    EXPECT_FALSE(waiting->answered());
    ASSERT_TRUE(manager->answer_approval_request(id, true, "once", dir.path()));
    EXPECT_TRUE(ends_with(waiting, 1));
}

TEST_F(Approvals, SessionApprovesTheAnsweredClientOnly) {
    // An id never issued approves nothing.
    ASSERT_TRUE(manager->answer_approval_request("00000000-0000-4000-8000-000000000000", true, "session", dir.path()));
    EXPECT_FALSE(manager->session_approved("c1"));
    auto a = request(question("c1", "a.md"));
    const auto id = wait_shown(1);
    // A refusal with "session" ends this request but must not be remembered as an approval of the
    // client.
    ASSERT_TRUE(manager->answer_approval_request(id, false, "session", dir.path()));
    EXPECT_TRUE(ends_with(a, 0));
    EXPECT_FALSE(manager->session_approved("c1"));

    auto b = request(question("c1", "a.md"));
    ASSERT_TRUE(manager->answer_approval_request(wait_shown(2), true, "session", dir.path()));
    EXPECT_TRUE(ends_with(b, 1));
    EXPECT_TRUE(manager->session_approved("c1"));
    // Another page and another action pass without a dialog, since a session approval goes by
    // client alone; the shown count stays at 2.
    EXPECT_TRUE(ends_with(request(question("c1", "other.md", "secret.delete")), 1));
    EXPECT_EQ(host.shown_now().size(), 2u);
    auto other = request(question("c2", "a.md"));
    wait_shown(3);
    EXPECT_FALSE(other->answered());

    // Clearing does two things, both checked here: it refuses what is waiting and forgets the
    // session approvals.
    manager->clear();
    EXPECT_TRUE(ends_with(other, 0));
    EXPECT_FALSE(manager->session_approved("c1"));
}

TEST_F(Approvals, AlwaysStoresAGrantForClientTargetAndAction) {
    auto a = request(question("c1", "a.md"));
    // A refusal with "always" stores no grant, so the next identical request is asked again.
    ASSERT_TRUE(manager->answer_approval_request(wait_shown(1), false, "always", dir.path()));
    EXPECT_TRUE(ends_with(a, 0));
    EXPECT_TRUE(vault::load_approval_grants(dir.path()).empty());

    auto b = request(question("c1", "a.md"));
    ASSERT_TRUE(manager->answer_approval_request(wait_shown(2), true, "always", dir.path()));
    EXPECT_TRUE(ends_with(b, 1));
    const auto grants = vault::load_approval_grants(dir.path());
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].client_id, "c1");
    EXPECT_EQ(grants[0].client_name, "Name of c1");
    EXPECT_EQ(grants[0].target, "a.md");
    EXPECT_EQ(grants[0].action, "page.read");

    // Approved from the stored grant: the host is shown nothing new.
    EXPECT_TRUE(ends_with(request(question("c1", "a.md")), 1));
    EXPECT_EQ(host.shown_now().size(), 2u);
    // The same target under another action, another page, another client: all still asked.
    for (auto q : {question("c1", "a.md", "secret.delete"), question("c1", "b.md"), question("c2", "a.md")}) {
        // The running number of the next dialog: 3, 4 and 5 for the three questions. Each is
        // refused "once", so none leaves anything that could let a later one through.
        const auto n = host.shown_now().size() + 1;
        auto w = request(q);
        ASSERT_TRUE(manager->answer_approval_request(wait_shown(n), false, "once", dir.path()));
        EXPECT_TRUE(ends_with(w, 0));
    }
}

TEST_F(Approvals, AlwaysWithoutAVaultDeliversButStoresNothing) {
    auto a = request(question("c1", "a.md"));
    // The error concerns the grant that could not be stored; the waiting request still gets its
    // approval.
    auto r = manager->answer_approval_request(wait_shown(1), true, "always", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Vault not open");
    EXPECT_TRUE(ends_with(a, 1));
}

TEST_F(Approvals, ALateAnswerRefusesNothingMoreButStillStoresTheGrant) {
    manager->set_wait_limit(std::chrono::milliseconds(0));
    auto a = request(question("c1", "a.md"));
    EXPECT_TRUE(ends_with(a, 0));
    // The timed-out entry stays parked although its request has ended, because a late answer needs
    // its client, target and action to store the grant.
    EXPECT_EQ(manager->pending_count(), 1u);
    ASSERT_TRUE(manager->answer_approval_request(host.shown_now().at(0).request_id, true, "always", dir.path()));
    // The refusal already delivered is not changed by the late approval.
    EXPECT_EQ(a->value, 0);
    EXPECT_EQ(vault::load_approval_grants(dir.path()).size(), 1u);
    EXPECT_EQ(manager->pending_count(), 0u);
}

TEST_F(Approvals, KeyLockRefusesEveryWaitingRequestAtOnce) {
    std::vector<std::shared_ptr<Outcome>> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(request(question("c" + std::to_string(i), "a.md")));
    ASSERT_TRUE(testing::wait_until([&] { return manager->pending_count() == 3; }));
    manager->clear();
    for (auto& w : waiting) EXPECT_TRUE(ends_with(w, 0));
    EXPECT_EQ(manager->pending_count(), 0u);
}

TEST_F(Approvals, AHostThatCannotAskRefuses) {
    host.can_show = false;
    EXPECT_TRUE(ends_with(request(question("c1", "a.md")), 0));
    EXPECT_EQ(manager->pending_count(), 0u);
}

TEST_F(Approvals, AtMostTheBoundWaitAndTimedOutEntriesMakeRoom) {
    std::vector<std::shared_ptr<Outcome>> live;
    for (std::size_t i = 0; i < ApprovalManager::kMaxPending; ++i)
        live.push_back(request(question("c", "p" + std::to_string(i))));
    // Each entry's dialog is shown after it is queued; all of them must be up before counting.
    ASSERT_TRUE(testing::wait_until([&] {
        return manager->pending_count() == ApprovalManager::kMaxPending &&
               host.shown_now().size() == ApprovalManager::kMaxPending;
    }));
    const auto shown_before = host.shown_now().size();
    // With every place held by a live request, the extra one is refused without a dialog instead
    // of pushing another out.
    EXPECT_TRUE(ends_with(request(question("c", "one-more")), 0));
    EXPECT_EQ(host.shown_now().size(), shown_before);

    // Two entries time out; the next two requests take their places, oldest first; then full.
    manager->clear();
    for (auto& w : live) ASSERT_TRUE(ends_with(w, 0));
    manager->set_wait_limit(std::chrono::milliseconds(0));
    auto t1 = request(question("c", "late-1"));
    // Waiting for the first to end before starting the second fixes their age: late-1 is the older
    // entry.
    EXPECT_TRUE(ends_with(t1, 0));
    auto t2 = request(question("c", "late-2"));
    EXPECT_TRUE(ends_with(t2, 0));
    // Restored before the next requests start, or they would time out at once and become evictable
    // as well.
    manager->set_wait_limit(ApprovalManager::kDefaultWait);
    // Looks up by target because requests started together may be shown in any order. An empty
    // string means no dialog came up for that target.
    auto id_of = [&](std::string_view target) {
        for (const auto& r : host.shown_now())
            if (r.target == target) return r.request_id;
        return std::string();
    };
    live.clear();
    // Starts at 2 since the two timed-out entries still count: 2 + (kMaxPending - 2) fills the
    // bound exactly.
    for (std::size_t i = 2; i < ApprovalManager::kMaxPending; ++i)
        live.push_back(request(question("c", "q" + std::to_string(i))));
    ASSERT_TRUE(testing::wait_until([&] { return manager->pending_count() == ApprovalManager::kMaxPending; }));
    auto fits1 = request(question("c", "fits-1"));
    // Its dialog shows that fits-1 has been let in, so late-1 is already evicted when it is
    // answered. Answered earlier, it would still store a grant.
    ASSERT_TRUE(testing::wait_until([&] { return !id_of("fits-1").empty(); }));
    // The evicted entry was the older one: answering it now stores nothing.
    ASSERT_TRUE(manager->answer_approval_request(id_of("late-1"), true, "always", dir.path()));
    EXPECT_TRUE(vault::load_approval_grants(dir.path()).empty());
    auto fits2 = request(question("c", "fits-2"));
    ASSERT_TRUE(testing::wait_until([&] { return !id_of("fits-2").empty(); }));
    // Both timed-out entries are used up by now and the rest are live, so nothing can make room.
    EXPECT_TRUE(ends_with(request(question("c", "refused")), 0));
    EXPECT_TRUE(id_of("refused").empty());
    EXPECT_FALSE(fits1->answered());
    EXPECT_FALSE(fits2->answered());
    // Ends the requests still waiting, which would otherwise sit there for the default limit.
    manager->clear();
    EXPECT_TRUE(ends_with(fits1, 0));
    EXPECT_TRUE(ends_with(fits2, 0));
}

}  // namespace
}  // namespace nuvrel::api
