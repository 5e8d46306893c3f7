/*
 * These tests pin down how Guarded shares a value between threads and how a failure under its lock
 * marks it poisoned. lock() yields either a guard or an error, so a test checks the result and
 * then dereferences twice, once for the guard and once for the value. An exception that destroys a
 * held guard sets the mark, after which lock(), with() and read() refuse until clear_poison(). The
 * later tests cover waiting on a condition variable while holding a guard, and the version that
 * tells a reader its copy is stale.
 */
#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using nuvrel::base::Guarded;

TEST(Guarded, LocksAndUpdatesTheValue) {
    Guarded<std::vector<int>> g;
    {
        // The enclosing block ends this guard's life before lock() is called again below.
        auto l = g.lock();
        ASSERT_TRUE(l);
        (*l)->push_back(1);
        l->get().push_back(2);
    }
    EXPECT_EQ(g.lock().value()->size(), 2u);
    EXPECT_FALSE(g.is_poisoned());
}

TEST(Guarded, SerialisesWriters) {
    Guarded<long> counter(0);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            // The temporary guard lives until the end of the full expression, so the read, add and
            // write share one lock and 4 threads of 10000 steps lose no update.
            for (int i = 0; i < 10000; ++i) **counter.lock() += 1;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(**counter.lock(), 40000);
}

TEST(Guarded, AnExceptionWhileHeldPoisonsIt) {
    Guarded<std::string> g("key");
    try {
        auto l = g.lock();
        **l = "half-upd";
        // Unwinding destroys the guard before the handler runs, and that sets the mark; the
        // half-written string stays as it was.
        throw std::runtime_error("failed midway");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(g.is_poisoned());
    auto again = g.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "poisoned lock: another task failed inside");
    // Clean-up can still reach the value; the lock is free again after the failure.
    EXPECT_EQ(*g.lock_ignoring_poison(), "half-upd");
    g.clear_poison();
    EXPECT_TRUE(g.lock());
}

TEST(Guarded, AGuardTakenDuringUnwindingOnlyPoisonsForItsOwnFailure) {
    Guarded<int> g(1);
    struct Cleanup {
        Guarded<int>& g;
        // The "outside" exception is already in flight when this guard is taken and when it is
        // released, so an exception merely being active must not count as a failure under the
        // lock.
        ~Cleanup() {
            // Runs while another exception unwinds; this guard itself completes normally.
            auto l = g.lock();
            if (l) **l = 2;
        }
    };
    try {
        Cleanup c{g};
        throw std::runtime_error("outside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(g.is_poisoned());
    EXPECT_EQ(**g.lock(), 2);
}

TEST(Guarded, PoisonOnRequestAndFromAnotherThread) {
    Guarded<int> g(0);
    g.poison();
    EXPECT_FALSE(g.lock());
    g.clear_poison();
    std::thread t([&] {
        try {
            auto l = g.lock();
            // An int shows that poisoning does not depend on std::exception. It is caught inside
            // the thread because an exception leaving a thread function calls std::terminate.
            throw 42;
        } catch (int) {
        }
    });
    t.join();
    EXPECT_FALSE(g.lock());
}

TEST(Guarded, WithRunsUnderTheLockUnlessPoisoned) {
    Guarded<std::uint64_t> g;
    EXPECT_EQ(g.with([](std::uint64_t& v) { return v; }), std::optional<std::uint64_t>(0));
    EXPECT_TRUE(g.with([](std::uint64_t& v) { v = 7; }));
    EXPECT_EQ(g.with([](std::uint64_t& v) { return v * 2; }), std::optional<std::uint64_t>(14));

    // A result that is itself optional comes back wrapped, not collapsed.
    Guarded<std::optional<int>> empty;
    auto inner = empty.with([](std::optional<int>& v) { return v; });
    ASSERT_TRUE(inner.has_value());
    EXPECT_FALSE(inner->has_value());

    EXPECT_THROW(g.with([](std::uint64_t& v) {
        v = 9;
        throw std::runtime_error("failed midway");
    }),
                 std::runtime_error);
    EXPECT_TRUE(g.is_poisoned());
    bool ran = false;
    // For a callable returning void, the result only tells whether it ran.
    EXPECT_FALSE(g.with([&](std::uint64_t&) { ran = true; }));
    EXPECT_EQ(g.with([&](std::uint64_t& v) {
        ran = true;
        return v;
    }),
              std::nullopt);
    EXPECT_FALSE(ran);
    EXPECT_EQ(*g.lock_ignoring_poison(), 9u);
}

TEST(Guarded, WaitForReleasesTheLockUntilTheValueIsReadyOrPoisoned) {
    using namespace std::chrono_literals;
    Guarded<int> g(0);
    std::condition_variable cv;
    std::thread setter;
    {
        auto l = g.lock();
        ASSERT_TRUE(l);
        // The value is still 0, so the zero timeout expires and returns false, with the guard
        // still usable for the next wait.
        EXPECT_FALSE(g.wait_for(*l, cv, 0ms, [](int v) { return v == 1; }));
        // The setter can change the value only while the waiter has let go of the lock.
        setter = std::thread([&] {
            **g.lock() = 1;
            cv.notify_all();
        });
        EXPECT_TRUE(g.wait_for(*l, cv, 60s, [](int v) { return v == 1; }));
        EXPECT_EQ(**l, 1);
    }
    setter.join();

    // A failure under the lock meanwhile ends the wait as well.
    std::thread breaker;
    {
        auto l = g.lock();
        ASSERT_TRUE(l);
        breaker = std::thread([&] {
            try {
                auto b = g.lock();
                throw std::runtime_error("failed midway");
            } catch (const std::runtime_error&) {
            }
            cv.notify_all();
        });
        // The value stays 1, so the predicate never holds; true here comes from the poison mark.
        EXPECT_TRUE(g.wait_for(*l, cv, 60s, [](int v) { return v == 2; }));
    }
    breaker.join();
    EXPECT_TRUE(g.is_poisoned());
}

// A reader's kept copy is good while the version is: every way the value or its poison mark may
// change moves it on, a read does not, and no two values share one.
TEST(Guarded, TheVersionMovesOnWithEveryChangeAndOnlyThen) {
    Guarded<int> g(1);
    auto last = g.version();
    const auto moved = [&](const char* what) {
        const auto now = g.version();
        EXPECT_NE(now, last) << what;
        last = now;
    };
    int seen = 0;
    EXPECT_TRUE(g.read([&](const int& v, nuvrel::base::GuardedVersion at) {
        seen = v;
        EXPECT_EQ(at, last);
    }));
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(g.version(), last) << "a read";
    EXPECT_TRUE(g.with([](int& v) { v = 2; }));
    moved("with");
    { auto l = g.lock(); }
    // The guard wrote nothing, yet taking and dropping it counts as a change.
    moved("lock");
    g.poison();
    moved("poison");
    EXPECT_FALSE(g.read([](const int&, nuvrel::base::GuardedVersion) { ADD_FAILURE() << "read while poisoned"; }));
    EXPECT_EQ(g.version(), last) << "a refused read";
    g.clear_poison();
    moved("clear_poison");
    EXPECT_THROW(g.with([](int&) { throw std::runtime_error("x"); }), std::runtime_error);
    moved("a failure inside");
    // Both hold 1, so equal contents do not make equal versions.
    EXPECT_NE(Guarded<int>(1).version(), Guarded<int>(1).version());
}
