/*
 * Fills buffers with random bytes and zeroes them on failure; in test builds one atomic flag
 * forces that failure before the source is asked.
 */
#include "crypto/random_source.hpp"

#include <atomic>

#include "base/random.hpp"
#include "base/secret.hpp"
#include "nuvrel_test_build.hpp"

namespace nuvrel::crypto {

#ifdef NUVREL_TEST_BUILD
namespace {
std::atomic<bool> g_fail{false};
}
void testing::set_random_failure(bool fail) noexcept {
    g_fail.store(fail);
}
#endif

bool draw_random(std::span<std::uint8_t> out) noexcept {
#ifdef NUVREL_TEST_BUILD
    if (g_fail.load()) {
        base::secure_zero(out.data(), out.size());
        return false;
    }
#endif
    if (!base::fill_random(out)) {
        // A partly filled buffer must not pass for a random one.
        base::secure_zero(out.data(), out.size());
        return false;
    }
    return true;
}

}  // namespace nuvrel::crypto
