#pragma once
// The local API server: bound on 127.0.0.1 before it is reported started, served on the shared
// runtime until its stop signal, then drained.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/host.hpp"
#include "base/guarded.hpp"
#include "base/runtime.hpp"

namespace nuvrel::api {

// Whether a server runs and on which port; one for the life of the process.
class LocalApiState {
public:
    bool is_running();  // a poisoned lock reads as false
    std::uint16_t port();
    // Sends the stop value to the running server; false when none runs.
    bool request_stop();
    // Stops the running server and closes its open connections at once, busy ones too.
    bool request_close_now();
    // Waits until no server runs, at most `limit`; true when none runs.
    bool wait_stopped(std::chrono::milliseconds limit);

    // Kept by the run routine only.
    base::Guarded<std::function<void()>> shutdown;
    base::Guarded<std::function<void()>> close_now;
    base::Guarded<bool> running{false};
    base::Guarded<std::uint16_t> bound_port{0};
    std::mutex start_mutex;  // one start at a time, so a second sees the first running
    void notify_stopped();

private:
    std::mutex wait_mutex_;
    std::condition_variable stopped_;
};

struct ServerLimits {
    std::size_t header_bytes = 16 * 1024;
    std::size_t body_bytes = 8 * 1024 * 1024;
    std::chrono::milliseconds head_time{10'000};
    std::chrono::milliseconds body_time{30'000};
    std::chrono::milliseconds idle_time{60'000};
    std::size_t connections = 64;
    std::chrono::milliseconds drain_time{35'000};
};

struct StartedServer {
    bool already_running = false;
    std::uint16_t port = 0;
};

// Binds 127.0.0.1:`port` (0: the system picks) and serves on `runtime` until stopped. Answers
// the bound port, "already running" without effect, or "Failed to bind 127.0.0.1:N: reason".
std::expected<StartedServer, std::string> start_local_api(LocalApiState& state, std::shared_ptr<ApiHost> host,
                                                          base::Runtime& runtime, std::uint16_t port,
                                                          ServerLimits limits = {});

// Sends the stop signal and waits for the drain; for the end of a process.
void stop_local_api_and_wait(LocalApiState& state, std::chrono::milliseconds limit);

}  // namespace nuvrel::api
