#pragma once
// The calling thread held to the first processor it may run on, so that what it makes meanwhile
// sees one processor (platform::usable_cpus); its own set is given back at the end.
#include <sched.h>

namespace nuvrel::testing {

class OneProcessor {
public:
    OneProcessor() {
        CPU_ZERO(&all_);
        if (::sched_getaffinity(0, sizeof all_, &all_) != 0) return;
        cpu_set_t first;
        CPU_ZERO(&first);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &all_)) {
                CPU_SET(cpu, &first);
                break;
            }
        held_ = ::sched_setaffinity(0, sizeof first, &first) == 0;
    }
    ~OneProcessor() {
        if (held_) (void)::sched_setaffinity(0, sizeof all_, &all_);
    }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

    bool held() const { return held_; }

private:
    cpu_set_t all_;
    bool held_ = false;
};

}  // namespace nuvrel::testing
