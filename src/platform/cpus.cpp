/*
 * Counts the processors in the caller's affinity set, or else takes the standard library's figure,
 * whose 0 for "unknown" becomes 1.
 */
#include "platform/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace nuvrel::platform {

std::size_t usable_cpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace nuvrel::platform
