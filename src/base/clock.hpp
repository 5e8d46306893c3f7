#pragma once
// Time source that workers and guards take by reference, so tests can move time by hand.
#include <chrono>
#include <cstdint>

namespace nuvrel::base {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time (UTC instants, commit dates, record stamps).
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Monotonic time for delays and timeouts.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The real clocks.
Clock& system_clock() noexcept;

}  // namespace nuvrel::base
