// The login job queue on a hand-moved clock: hand-out order, the pick-up limit, the retention of
// done jobs, the connected window, the key lock, the size limit and the one-permit signal.
#include "browser/login_jobs.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/test_clock.hpp"

namespace nuvrel::browser {
namespace {

using namespace std::chrono_literals;

// The id is left alone, since enqueueing writes it. Only the label differs between jobs.
BrowserJobPayload login_for(std::string label) {
    BrowserJobPayload p;
    p.requested_by = "Secrets tool";
    p.credential.page_path = "bank.md";
    p.credential.page_title = "Bank";
    p.credential.label = std::move(label);
    p.credential.fields.emplace("password", base::SecretString("hunter2"));
    return p;
}

class Jobs : public ::testing::Test {
protected:
    // Must stay above the queue, which is built from it: members are initialised in the order of
    // declaration. Tests move time by advancing this clock, so nothing sleeps.
    testing::TestClock clock;
    BrowserJobs jobs{clock};

    // Returns an empty id if the queue refuses, after recording the failure, so the test carries
    // on without reading an absent value.
    std::string queue(std::string label = "main") {
        auto id = jobs.enqueue(login_for(std::move(label)));
        EXPECT_TRUE(id.has_value());
        return id.value_or("");
    }
    // "gone" is this helper's own word for a job the queue no longer knows; the other texts come
    // from the queue's state names.
    std::string state_of(const std::string& id) {
        auto s = jobs.status(id);
        return s ? std::string(job_state_text(s->state)) : "gone";
    }
    // An ASSERT in here leaves only this helper, so the calling test continues after it.
    void expect_expired(const std::string& id) {
        const auto s = jobs.status(id);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->state, BrowserJobState::Done);
        // The result is optional, and an absent one does not equal false, so this also proves that
        // an outcome was recorded.
        EXPECT_EQ(s->ok, false);
        EXPECT_EQ(s->message, std::string(BrowserJobs::kExpiredText));
    }
};

TEST_F(Jobs, IdsAreLowerCaseVersionFourAndWrittenIntoThePayload) {
    const std::string id = queue();
    // The fixed 4 is the UUID version digit, and [89ab] the variant that goes with it.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    auto taken = jobs.take_queued();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, id);
    EXPECT_EQ(taken->credential.fields.at("password").view(), "hunter2");
}

TEST_F(Jobs, HandedOutOncePerPollInQueueOrder) {
    const std::string a = queue("a"), b = queue("b");
    auto first = jobs.take_queued();
    auto second = jobs.take_queued();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, a);
    EXPECT_EQ(second->id, b);
    EXPECT_FALSE(jobs.take_queued());
    EXPECT_EQ(state_of(a), "taken");
    // Until a result arrives both the outcome and the message are absent, which differs from false
    // and from empty text.
    const auto s = jobs.status(a);
    EXPECT_FALSE(s->ok.has_value());
    EXPECT_FALSE(s->message.has_value());
}

TEST_F(Jobs, QueuedJobExpiresAtSixtyWholeSeconds) {
    const std::string id = queue();
    // One millisecond short of the limit: 59.999 s counts as 59 whole seconds, so the job is still
    // queued.
    clock.advance(59s + 999ms);
    EXPECT_EQ(state_of(id), "queued");
    clock.advance(1ms);
    expect_expired(id);
    EXPECT_FALSE(jobs.take_queued()) << "an expired job is not handed out";
}

TEST_F(Jobs, DoneJobIsKeptForSixHundredSecondsAfterItsLastChange) {
    // Expired at 60 s: the 600 s count from then, not from the queuing.
    const std::string expired = queue("e");
    clock.advance(60s);
    EXPECT_EQ(state_of(expired), "done");
    const std::string finished = queue("f");
    // Only the second job can be handed out here, as the first has already expired. It is finished
    // at 60 s as well, so both retention periods end together at 660 s.
    ASSERT_TRUE(jobs.take_queued());
    ASSERT_TRUE(jobs.finish(finished, true, ""));
    clock.advance(599s);
    EXPECT_EQ(state_of(expired), "done");
    EXPECT_EQ(state_of(finished), "done");
    clock.advance(1s);
    EXPECT_EQ(state_of(expired), "gone");
    EXPECT_EQ(state_of(finished), "gone");
}

// A poll that hung up gives its job back: queued again ahead of later jobs, its credential whole,
// its pick-up limit still counted from the queuing; a job no longer taken is not revived.
TEST_F(Jobs, AJobGivenBackIsQueuedInItsPlaceAndStillExpiresOnTime) {
    const std::string a = queue("a");
    clock.advance(30s);
    const std::string b = queue("b");
    auto taken = jobs.take_queued();
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->id, a);
    jobs.give_back(std::move(*taken));
    EXPECT_EQ(state_of(a), "queued");
    auto again = jobs.take_queued();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, a);
    EXPECT_EQ(again->credential.fields.at("password").view(), "hunter2");
    jobs.give_back(std::move(*again));

    // The first job was queued at 0 s and the second at 30 s. This step and the next bring the
    // clock to 60 s, where only the first has reached its limit; restarting the count on give-back
    // would have kept it alive.
    clock.advance(29s + 999ms);
    EXPECT_EQ(state_of(a), "queued");
    clock.advance(1ms);
    expect_expired(a);
    EXPECT_EQ(state_of(b), "queued");

    auto later = jobs.take_queued();
    ASSERT_TRUE(later);
    // The result comes in while the poll still holds its copy. Giving that copy back afterwards
    // must not queue the login a second time.
    ASSERT_TRUE(jobs.finish(b, true, "logged in"));
    jobs.give_back(std::move(*later));
    EXPECT_EQ(state_of(b), "done");
    EXPECT_FALSE(jobs.take_queued());
}

TEST_F(Jobs, TakenJobWithoutResultStaysTaken) {
    const std::string id = queue();
    ASSERT_TRUE(jobs.take_queued());
    // The 60-second limit covers only the wait for pick-up. Once taken, a job has no time limit of
    // its own, because its result may still arrive.
    clock.advance(24h);
    EXPECT_EQ(state_of(id), "taken");
}

TEST_F(Jobs, OnlyATakenJobCanBeFinishedAndOnlyOnce) {
    const std::string queued = queue("q");
    EXPECT_FALSE(jobs.finish(queued, true, "")) << "still queued";
    EXPECT_EQ(state_of(queued), "queued");
    ASSERT_TRUE(jobs.take_queued());
    EXPECT_TRUE(jobs.finish(queued, false, "form not found"));
    // A second result is refused and changes nothing: the outcome and message read below are those
    // of the first.
    EXPECT_FALSE(jobs.finish(queued, true, "again"));
    EXPECT_FALSE(jobs.finish("00000000-0000-4000-8000-000000000000", true, ""));
    const auto s = jobs.status(queued);
    EXPECT_EQ(s->ok, false);
    EXPECT_EQ(s->message, "form not found");
}

TEST_F(Jobs, EmptyMessageIsKeptAsEmptyText) {
    const std::string id = queue();
    ASSERT_TRUE(jobs.take_queued());
    ASSERT_TRUE(jobs.finish(id, true, ""));
    const auto s = jobs.status(id);
    // Callers can tell an empty message from none at all, so the empty text must not be turned
    // into an absent value.
    ASSERT_TRUE(s->message.has_value());
    EXPECT_EQ(*s->message, "");
}

TEST_F(Jobs, ConnectedForNinetyWholeSecondsAfterAPoll) {
    EXPECT_FALSE(jobs.is_extension_connected());
    // Polling is what marks the extension as connected, even with nothing to hand out. The window
    // is then counted from this call and ends at 90 s.
    EXPECT_FALSE(jobs.take_queued()) << "an empty poll still counts";
    EXPECT_TRUE(jobs.is_extension_connected());
    clock.advance(89s + 999ms);
    EXPECT_TRUE(jobs.is_extension_connected());
    clock.advance(1ms);
    EXPECT_FALSE(jobs.is_extension_connected());
}

TEST_F(Jobs, KeyLockEndsQueuedJobsOnly) {
    const std::string taken = queue("t");
    ASSERT_TRUE(jobs.take_queued());
    const std::string queued = queue("q");
    jobs.end_queued_jobs();
    EXPECT_FALSE(jobs.take_queued()) << "a job queued before the lock is not handed out";
    const auto s = jobs.status(queued);
    EXPECT_EQ(s->state, BrowserJobState::Done);
    EXPECT_EQ(s->ok, false);
    EXPECT_EQ(s->message, std::string(BrowserJobs::kLockedText));
    // The taken job keeps its state, as its credential has already been handed out and a result
    // can still come in.
    EXPECT_EQ(state_of(taken), "taken");
}

TEST_F(Jobs, FullQueueRefusesAfterTheSweep) {
    for (std::size_t i = 0; i < BrowserJobs::kMaxJobs; ++i) queue();
    auto refused = jobs.enqueue(login_for("one too many"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EnqueueError::Full);
    // Expired jobs still count until they are gone: done jobs are held for the retention time.
    clock.advance(60s);
    EXPECT_FALSE(jobs.enqueue(login_for("expired but held")));
    clock.advance(600s);
    // At 660 s the jobs that expired at 60 s have passed their retention. No other call comes in
    // between, so enqueueing must itself clear them out before it counts.
    EXPECT_TRUE(jobs.enqueue(login_for("room again")));
}

struct CountingWaiter final : WakeSignal::Waiter {
    int woken = 0;
    void wake() override { ++woken; }
};

// A return of true means a stored permit was used up and the waiter is not registered; false means
// it now waits. Two notices with nobody waiting leave one permit, so the second wait on a is the
// one that registers it. The next notice wakes a alone, as it came before b.
TEST(WakeSignal, OneWaiterPerNoticeAndOnePermitWhenNoneWaits) {
    WakeSignal s;
    s.notify();
    s.notify();
    auto a = std::make_shared<CountingWaiter>();
    EXPECT_TRUE(s.wait(a)) << "the stored permit";
    EXPECT_FALSE(s.wait(a)) << "permits do not add up";
    auto b = std::make_shared<CountingWaiter>();
    EXPECT_FALSE(s.wait(b));
    s.notify();
    EXPECT_EQ(a->woken, 1);
    EXPECT_EQ(b->woken, 0);
    EXPECT_FALSE(s.forget(a.get())) << "already woken";
    EXPECT_TRUE(s.forget(b.get()));
    // Nobody waits any more, so this notice is stored as a permit, which the last wait picks up at
    // once.
    s.notify();
    EXPECT_EQ(b->woken, 0) << "a forgotten waiter is not woken";
    EXPECT_TRUE(s.wait(b));
}

TEST(WakeSignal, WaiterThatWentAwayPassesTheNoticeOn) {
    WakeSignal s;
    auto gone = std::make_shared<CountingWaiter>();
    EXPECT_FALSE(s.wait(gone));
    auto next = std::make_shared<CountingWaiter>();
    EXPECT_FALSE(s.wait(next));
    // This drops the last owner of the first waiter. The signal must not keep waiters alive
    // itself, and it has to pass over the dead entry, or the notice would be lost while another
    // poll waits.
    gone.reset();
    s.notify();
    EXPECT_EQ(next->woken, 1);
}

TEST_F(Jobs, EnqueueWakesOneWaitingPoll) {
    auto a = std::make_shared<CountingWaiter>();
    auto b = std::make_shared<CountingWaiter>();
    EXPECT_FALSE(jobs.signal().wait(a));
    EXPECT_FALSE(jobs.signal().wait(b));
    queue();
    // The sum leaves open which poll is woken; one job must wake exactly one of them.
    EXPECT_EQ(a->woken + b->woken, 1);
}

}  // namespace
}  // namespace nuvrel::browser
