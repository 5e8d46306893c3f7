#pragma once
// A job poll that found the queue empty: the server parks it on a timer of its connection and the
// queue's wake-up signal, holding no thread and no lock, then asks `finish` for the reply.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "api/http.hpp"
#include "browser/login_jobs.hpp"

namespace nuvrel::api {

struct JobWait {
    std::shared_ptr<browser::BrowserJobs> jobs;
    std::chrono::steady_clock::time_point deadline;  // on the queue's clock
    // The reply for what the wait took (none at the deadline); runs on the blocking pool.
    std::function<Response(std::optional<browser::BrowserJobPayload>)> finish;
};

}  // namespace nuvrel::api
