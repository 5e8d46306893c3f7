#include "platform/thread_priority.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace nuvrel::platform {

namespace {

// linux/ioprio.h: the best-effort class, in the bits above its level, 7 the lowest.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioLowest = 7;

// On Linux the nice value is the thread's own; the threads it starts inherit it. Only ever
// lowered: a thread already below `nice` stays there.
void set_thread_nice(int nice) noexcept {
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, self);
    if (errno == 0 && now >= nice) return;
    (void)::setpriority(PRIO_PROCESS, self, nice);
}

}  // namespace

void make_thread_idle() noexcept {
    set_thread_nice(19);
    (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0,
                    (kIoprioClassBestEffort << kIoprioClassShift) | kIoprioLowest);  // 0: this thread
}

void make_thread_background() noexcept {
    set_thread_nice(10);
}

void make_thread_write_behind() noexcept {
    // Not an idle class: the same share for its weight, only no preemption of what runs.
    const sched_param none{};
    (void)::sched_setscheduler(0, SCHED_BATCH, &none);  // 0: this thread
    set_thread_nice(kWriteBehindNice);
}

}  // namespace nuvrel::platform
