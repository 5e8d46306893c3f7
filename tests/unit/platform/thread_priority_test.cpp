// The lowered priorities: a lower nice value for the calling thread alone and for the threads it
// starts (with SCHED_BATCH for a write's own work), never one of the idle classes (a thread of
// those holding a lock is not run again while others spin for it), and the disk's best-effort
// class at its lowest level for background work.
#include "platform/thread_priority.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

struct Seen {
    int nice = 0;
    int policy = -1;
    long io = -1;  // class << 13 | level
};

Seen seen_here() {
    Seen s;
    errno = 0;
    s.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    s.policy = ::sched_getscheduler(0);
    s.io = ::syscall(SYS_ioprio_get, 1, 0);  // this thread
    return s;
}

// What a thread made with `lower` sees, and what a thread it starts sees.
std::pair<Seen, Seen> after(void (*lower)() noexcept) {
    Seen mine, child;
    std::thread([&] {
        lower();
        mine = seen_here();
        std::thread([&] { child = seen_here(); }).join();
    }).join();
    return {mine, child};
}

TEST(ThreadPriority, LowersTheCallingThreadAndWhatItStartsNeverToAnIdleClass) {
    const Seen before = seen_here();
    const struct {
        const char* what;
        void (*lower)() noexcept;
        int nice;
        int policy;
        bool lowest_io;
    } cases[] = {
        {"background work", nuvrel::platform::make_thread_idle, 19, SCHED_OTHER, true},
        {"work waited for later", nuvrel::platform::make_thread_background, 10, SCHED_OTHER, false},
        {"a write's own work", nuvrel::platform::make_thread_write_behind, nuvrel::platform::kWriteBehindNice,
         SCHED_BATCH, false},
    };
    for (const auto& c : cases) {
        const auto [mine, child] = after(c.lower);
        for (const Seen& s : {mine, child}) {
            // A runner already lower than asked stays so: a nice value is only ever raised.
            EXPECT_EQ(s.nice, std::max(c.nice, before.nice)) << c.what;
            EXPECT_EQ(s.policy, c.policy) << c.what;
            if (c.lowest_io) EXPECT_EQ(s.io, (2 << 13) | 7) << c.what;
        }
    }
    // The thread that made the others is as it was.
    const Seen now = seen_here();
    EXPECT_EQ(now.nice, before.nice);
    EXPECT_EQ(now.policy, before.policy);
    EXPECT_EQ(now.io, before.io);
}

}  // namespace
