#pragma once
// How many threads can run at once here, and one pass spread on that many.
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace nuvrel::platform {

// The processors this process may run on (its affinity set), not the machine's count: threads
// beyond them only take turns. At least 1.
std::size_t usable_cpus() noexcept;

// `work(i)` for each i below n, each on a thread of its own and 0 on this one; the i of a thread
// that cannot be made runs on this one too. Returns once every call has returned.
template <class Work>
void on_threads(std::size_t n, Work&& work) {
    std::vector<std::jthread> helpers;
    std::size_t made = 1;
    try {
        for (; made < n; ++made) helpers.emplace_back([&work, i = made] { work(i); });
    } catch (const std::system_error&) {
    }
    for (std::size_t i = made; i < n; ++i) work(i);
    work(0);
}

}  // namespace nuvrel::platform
