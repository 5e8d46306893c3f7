// The per-client minute budget of sensitive requests, driven by hand-made instants.
#include "api/limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nuvrel::api {
namespace {

using namespace std::chrono_literals;
using Instant = SecretReadLimiter::Instant;

const Instant t0{std::chrono::hours(1)};

TEST(SecretReadLimiter, FifteenThenTheWaitOfTheOldest) {
    SecretReadLimiter l;
    for (std::uint32_t i = 1; i <= 15; ++i) EXPECT_EQ(l.record_secret_read("c", 15, t0 + i * 100ms), i);
    // Oldest at t0+0.1 s; at t0+10.5 s it is 10.4 s old: 49.6 s left, the fraction dropped.
    auto refused = l.record_secret_read("c", 15, t0 + 10500ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), 49u);
    // Refusals record nothing, so the wait does not grow and the count stays.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(l.record_secret_read("c", 15, t0 + 20s));
    EXPECT_EQ(l.count_recent_secret_reads("c", t0 + 20s), 15u);
    // The oldest leaves the window at exactly 60 s of age; the next read takes its place.
    EXPECT_FALSE(l.record_secret_read("c", 15, t0 + 100ms + 60s - 1ns));
    EXPECT_EQ(l.record_secret_read("c", 15, t0 + 100ms + 60s), 15u);
}

TEST(SecretReadLimiter, WaitIsAtLeastOneSecondAndZeroActsAsOne) {
    struct Case {
        std::uint32_t limit;
        std::chrono::nanoseconds second_after;
        std::uint64_t wait;
    };
    const Case cases[] = {
        {1, 0ns, 60},
        {1, 59s + 900ms, 1},  // 0.1 s left rounds down to 0, answered as 1
        {0, 1s, 59},
        {0, 59s + 999ms, 1},
    };
    for (const auto& c : cases) {
        SecretReadLimiter l;
        EXPECT_EQ(l.record_secret_read("c", c.limit, t0), 1u);
        auto r = l.record_secret_read("c", c.limit, t0 + c.second_after);
        ASSERT_FALSE(r) << c.limit;
        EXPECT_EQ(r.error(), c.wait) << c.limit << " after " << c.second_after.count();
    }
}

TEST(SecretReadLimiter, CountsWithoutChanging) {
    SecretReadLimiter l;
    EXPECT_EQ(l.count_recent_secret_reads("never", t0), 0u);
    l.record_secret_read("c", 15, t0);
    l.record_secret_read("c", 15, t0 + 30s);
    EXPECT_EQ(l.count_recent_secret_reads("c", t0 + 59s), 2u);
    EXPECT_EQ(l.count_recent_secret_reads("c", t0 + 60s), 1u);
    EXPECT_EQ(l.count_recent_secret_reads("c", t0 + 90s), 0u);
    // Still stored: an earlier instant sees them again.
    EXPECT_EQ(l.count_recent_secret_reads("c", t0 + 1s), 2u);
    // A read stamped after the instant asked about has age 0 and counts.
    EXPECT_EQ(l.count_recent_secret_reads("c", t0 - 10s), 2u);
    // The next recording drops what has aged out.
    EXPECT_EQ(l.record_secret_read("c", 15, t0 + 90s), 1u);
}

TEST(SecretReadLimiter, LoweredLimitClientsAndClear) {
    SecretReadLimiter l;
    for (int i = 0; i < 5; ++i) l.record_secret_read("a", 15, t0 + i * 1s);
    // Five recent reads against a new limit of 3: refused until three of them have left.
    EXPECT_FALSE(l.record_secret_read("a", 3, t0 + 10s));
    EXPECT_FALSE(l.record_secret_read("a", 3, t0 + 61s));  // three left, still at the limit
    EXPECT_EQ(l.record_secret_read("a", 3, t0 + 62s), 3u);
    // Each client has its own budget.
    EXPECT_EQ(l.record_secret_read("b", 1, t0 + 62s), 1u);
    EXPECT_FALSE(l.record_secret_read("b", 1, t0 + 62s));
    l.clear();
    EXPECT_EQ(l.count_recent_secret_reads("a", t0 + 62s), 0u);
    EXPECT_EQ(l.record_secret_read("b", 1, t0 + 62s), 1u);
}

TEST(SecretReadLimiter, ConcurrentRecordsNeverExceedTheLimit) {
    SecretReadLimiter l;
    constexpr std::uint32_t kLimit = 100;
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (l.record_secret_read("shared", kLimit, t0)) ++accepted;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), static_cast<int>(kLimit));
    EXPECT_EQ(l.count_recent_secret_reads("shared", t0), kLimit);
}

}  // namespace
}  // namespace nuvrel::api
