/*
 * Holds a wall time and a steady time as two atomic tick counts, which threads may read while a
 * test moves both with advance().
 */
#pragma once
// A clock that moves only when the test says so.
#include <atomic>
#include <chrono>

#include "base/clock.hpp"

namespace nuvrel::testing {

class TestClock final : public base::Clock {
public:
    explicit TestClock(std::chrono::system_clock::time_point start =
                           std::chrono::system_clock::time_point{std::chrono::seconds{1'800'000'000}})
        : wall_ns_(start.time_since_epoch().count()) {}
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::time_point{std::chrono::system_clock::duration{wall_ns_.load()}};
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::time_point{std::chrono::steady_clock::duration{steady_ns_.load()}};
    }
    // The step is converted to each clock's own tick before it is added. The two additions are
    // separate, so another thread may briefly see the wall time moved and the steady time not yet.
    void advance(std::chrono::nanoseconds d) {
        wall_ns_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
        steady_ns_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
    }

private:
    std::atomic<std::int64_t> wall_ns_;
    // Not zero, so the first steady_now() differs from a default-made time point.
    std::atomic<std::int64_t> steady_ns_{1'000'000'000};
};

}  // namespace nuvrel::testing
