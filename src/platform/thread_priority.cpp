#include "platform/thread_priority.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nuvrel::platform {

namespace {

// linux/ioprio.h: the idle class, in the bits above the data.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

}  // namespace

void make_thread_idle() noexcept {
    sched_param none{};
    (void)::sched_setscheduler(0, SCHED_IDLE, &none);  // 0: this thread
    (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
}

void make_thread_background() noexcept {
    // On Linux the nice value is the thread's own; the threads it starts inherit it.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

}  // namespace nuvrel::platform
