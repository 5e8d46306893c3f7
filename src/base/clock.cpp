/*
 * Hands out one process-wide clock that forwards to the standard library's wall and monotonic
 * clocks, built on first use and stateless.
 */
#include "base/clock.hpp"

namespace nuvrel::base {
namespace {
class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

Clock& system_clock() noexcept {
    static SystemClock c;
    return c;
}

}  // namespace nuvrel::base
