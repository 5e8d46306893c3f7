#pragma once
// Waiting for a condition another thread brings about, with a bound instead of a fixed sleep.
#include <sys/types.h>

#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

namespace nuvrel::testing {

// Checks `done` until it holds or `limit` has passed; true when it held. A check that costs a
// round trip or a folder listing is spaced by `pause`; a cheap one only yields.
template <class Done>
bool wait_until(Done&& done, std::chrono::steady_clock::duration limit = std::chrono::seconds{30},
                std::chrono::steady_clock::duration pause = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (pause > std::chrono::steady_clock::duration::zero()) {
            std::this_thread::sleep_for(pause);
        } else {
            std::this_thread::yield();
        }
    }
    return true;
}

// True while thread `tid` of this process sleeps in the kernel waiting on a lock.
bool thread_waits_on_lock(pid_t tid);

// True when a thread of this process carries the name.
bool thread_named(std::string_view name);

// The nice value of each thread of this process that carries the name.
std::vector<int> nice_of_threads_named(std::string_view name);
// The nice value a thread started from the calling one has at the write-behind weight: a nice
// value is only ever raised.
int write_behind_nice_from_here();

}  // namespace nuvrel::testing
