#pragma once
// How many threads can run at once here.
#include <cstddef>

namespace nuvrel::platform {

// The processors this process may run on (its affinity set), not the machine's count: threads
// beyond them only take turns. At least 1.
std::size_t usable_cpus() noexcept;

}  // namespace nuvrel::platform
