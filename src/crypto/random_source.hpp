#pragma once
// Every random value of this module is drawn here, so that tests can make the source fail.
#include <cstdint>
#include <span>

namespace nuvrel::crypto {

// Fills `out` from the system's cryptographic source; false when it fails (never a weaker source).
bool draw_random(std::span<std::uint8_t> out) noexcept;

namespace testing {
// While set, draw_random fails. Test builds only.
void set_random_failure(bool fail) noexcept;

struct ScopedRandomFailure {
    ScopedRandomFailure() noexcept { set_random_failure(true); }
    ~ScopedRandomFailure() { set_random_failure(false); }
    ScopedRandomFailure(const ScopedRandomFailure&) = delete;
    ScopedRandomFailure& operator=(const ScopedRandomFailure&) = delete;
};
}  // namespace testing

}  // namespace nuvrel::crypto
