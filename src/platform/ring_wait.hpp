#pragma once
// Handing the queued requests to the system and taking their answers, for this module's queues.
#include <liburing.h>

#include <cerrno>

namespace nuvrel::platform {

// Submits what is queued, waits for `expected` answers and gives each to `take`. False when the
// queue failed; answers may then still be in the system's hands, and the queue must not be used
// again nor its buffers given back.
template <class Take>
bool submit_and_take(io_uring& ring, unsigned expected, Take&& take) {
    int submitted = io_uring_submit_and_wait(&ring, expected);
    while (submitted == -EINTR) submitted = io_uring_submit_and_wait(&ring, expected);
    if (submitted < 0) return false;
    for (unsigned seen = 0; seen < expected;) {
        io_uring_cqe* c = nullptr;
        const int rc = io_uring_wait_cqe(&ring, &c);
        if (rc == -EINTR) continue;
        if (rc < 0) return false;
        take(*c);
        io_uring_cqe_seen(&ring, c);
        ++seen;
    }
    return true;
}

}  // namespace nuvrel::platform
