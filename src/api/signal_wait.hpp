#pragma once
// A reply that waits for something to happen (a login job queued for the poll, the user's answer
// to a pairing request): the server parks it on a timer of its connection and the signal,
// holding no thread and no lock, looks again after every notice, then asks `finish` for the reply.
#include <chrono>
#include <functional>
#include <memory>

#include "api/http.hpp"
#include "browser/login_jobs.hpp"

namespace nuvrel::api {

struct SignalWait {
    std::shared_ptr<browser::WakeSignal> signal;
    std::function<std::chrono::steady_clock::time_point()> now;  // the clock of `deadline`
    std::chrono::steady_clock::time_point deadline;
    // True once what the wait is for has come; runs on the connection's strand after a notice.
    std::function<bool()> look;
    // The reply, `found` what the last look said (false at the deadline or a stop); runs on the
    // blocking pool.
    std::function<Response(bool found)> finish;
    // A finish that neither blocks nor waits runs on the connection's strand instead: a write
    // waiting for its reply takes no turn on the pool after its wait.
    bool finish_on_strand = false;
    // Set: the wait hands something to its caller, so its connection is watched, and when the
    // caller hangs up the wait ends at once with this instead of `finish`; `found` what the last
    // look said (what it took goes back). Runs on the connection's strand.
    std::function<void(bool found)> gone;
};

}  // namespace nuvrel::api
