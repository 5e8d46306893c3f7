// The agent's record: one launch at a time, a stopped loop giving way to the next, and an ending
// loop letting go only of itself.
#include "ssh_agent/agent_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/wait.hpp"

namespace nuvrel::ssh_agent {
namespace {

class Loop final : public SshAgentStop {
public:
    void send() override { ++sends; }
    bool sent() const override { return sends > 0; }
    int sends = 0;
};

using Bound = std::expected<std::shared_ptr<SshAgentStop>, std::string>;
using Launched = std::expected<bool, std::string>;

// Launches `loop`, counting the binds that ran.
Launched launch(SshAgentState& s, const std::shared_ptr<Loop>& loop, int& binds) {
    return s.launch([&]() -> Bound {
        ++binds;
        return loop;
    });
}

TEST(SshAgentState, ALoopServesUntilItEndsAndAStoppedOneGivesWay) {
    SshAgentState s;
    int binds = 0;
    EXPECT_FALSE(s.is_running());
    s.signal_stop();  // none runs: nothing to send

    auto first = std::make_shared<Loop>();
    EXPECT_EQ(launch(s, first, binds), Launched(true));
    EXPECT_TRUE(s.is_running());
    // While it serves, another launch binds nothing.
    EXPECT_EQ(launch(s, std::make_shared<Loop>(), binds), Launched(false));
    EXPECT_EQ(binds, 1);

    // Asked to stop, it still runs until it ends, but a launch no longer waits for that.
    s.signal_stop();
    EXPECT_EQ(first->sends, 1);
    EXPECT_TRUE(s.is_running());
    auto second = std::make_shared<Loop>();
    EXPECT_EQ(launch(s, second, binds), Launched(true));
    EXPECT_EQ(binds, 2);

    // The first loop's end leaves the second in place; stops go to the second.
    s.finish(*first);
    EXPECT_TRUE(s.is_running());
    s.signal_stop();
    EXPECT_EQ(first->sends, 1);
    EXPECT_EQ(second->sends, 1);
    s.finish(*second);
    EXPECT_FALSE(s.is_running());
}

TEST(SshAgentState, AFailedBindLeavesTheRecordAsItWas) {
    SshAgentState s;
    EXPECT_EQ(s.launch([] { return Bound(std::unexpected("cannot create pipe p: busy")); }),
              Launched(std::unexpected("cannot create pipe p: busy")));
    EXPECT_FALSE(s.is_running());

    auto loop = std::make_shared<Loop>();
    int binds = 0;
    ASSERT_TRUE(launch(s, loop, binds));
    s.signal_stop();
    // A bind that throws after a stop: the stopped loop stays recorded, and the next launch runs.
    EXPECT_THROW(s.launch([]() -> Bound { throw std::runtime_error("out of descriptors"); }), std::runtime_error);
    EXPECT_TRUE(s.is_running());
    auto next = std::make_shared<Loop>();
    EXPECT_EQ(launch(s, next, binds), Launched(true));
    s.finish(*next);
    EXPECT_FALSE(s.is_running());
}

TEST(SshAgentState, ALaunchDuringAnotherWaitsAndThenFindsItRunning) {
    SshAgentState s;
    std::atomic<pid_t> second_tid{0};
    std::atomic<bool> second_done{false};
    std::atomic<int> binds{0};
    std::thread second;
    const auto first = s.launch([&]() -> Bound {
        ++binds;
        second = std::thread([&] {
            second_tid = ::gettid();
            (void)s.launch([&]() -> Bound {
                ++binds;
                return std::make_shared<Loop>();
            });
            second_done = true;
        });
        // The second launch parks on the lock (right) or gets through (wrong).
        EXPECT_TRUE(testing::wait_until(
            [&] { return second_done || (second_tid && testing::thread_waits_on_lock(second_tid)); }));
        EXPECT_FALSE(second_done.load());
        return std::make_shared<Loop>();
    });
    second.join();
    EXPECT_EQ(first, Launched(true));
    EXPECT_EQ(binds, 1);
    EXPECT_TRUE(s.is_running());
}

}  // namespace
}  // namespace nuvrel::ssh_agent
