/*
 * Speeds up timed background work by a factor read from the environment, so that checks need not
 * wait for real time. The watchers get a clock that stretches elapsed time and a sleep that
 * shrinks by the same factor, which keeps the two in step; auto-sync gets only a shorter interval.
 * A factor that is unset, not a number or at most 1 leaves normal timing in place.
 */
#include "devhost/test_timing.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace nuvrel::devhost {
namespace {

// Black-box checks of the lock watchers: time passes `factor` times faster for them.
class FastClock final : public base::Clock {
public:
    explicit FastClock(double factor) : factor_(factor) {}
    // Time starts running fast at the first reading (the watchers' first check), so the unlock's
    // own key derivations do not count as idle time.
    std::chrono::system_clock::time_point now() const override {
        std::lock_guard lk(mutex_);
        return scaled(real_.now(), wall0_);
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        std::lock_guard lk(mutex_);
        return scaled(real_.steady_now(), steady0_);
    }

private:
    template <class TimePoint>
    TimePoint scaled(TimePoint real, std::optional<TimePoint>& start) const {
        // The first reading fixes the start and is returned unscaled. With factor 60, a reading 2
        // real seconds later gives the start plus 120 seconds. Wall and steady time each have
        // their own start.
        if (!start) start = real;
        auto d = std::chrono::duration<double>(real - *start) * factor_;
        return *start + std::chrono::duration_cast<typename TimePoint::duration>(d);
    }
    base::Clock& real_ = base::system_clock();
    double factor_;
    mutable std::mutex mutex_;
    mutable std::optional<std::chrono::system_clock::time_point> wall0_;
    mutable std::optional<std::chrono::steady_clock::time_point> steady0_;
};

}  // namespace

std::function<vault::WatcherTiming()> watcher_timing_from_environment() {
    const char* text = std::getenv("NUVREL_TEST_WATCHER_SPEEDUP");
    const double factor = text ? std::atof(text) : 0.0;
    if (factor <= 1.0) return {};
    // Each call makes a new clock, so one unlock's start time does not carry over to the next.
    return [factor] {
        return vault::WatcherTiming{std::make_shared<FastClock>(factor), [factor](std::chrono::seconds s) {
                                        std::this_thread::sleep_for(std::chrono::duration<double>(s) / factor);
                                    }};
    };
}

std::chrono::milliseconds auto_sync_interval_from_environment() {
    const char* text = std::getenv("NUVREL_TEST_WATCHER_SPEEDUP");
    const double factor = text ? std::atof(text) : 0.0;
    const std::chrono::milliseconds full{30'000};
    if (factor <= 1.0) return full;
    // Factor 100 gives 300 ms; factor 6000 would give 5 ms and is raised to 10.
    return std::max(std::chrono::milliseconds{10},
                    std::chrono::milliseconds{static_cast<std::int64_t>(static_cast<double>(full.count()) / factor)});
}

}  // namespace nuvrel::devhost
