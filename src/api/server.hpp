#pragma once
// The local API server: bound on 127.0.0.1 before it is reported started, served on the shared
// runtime until its stop signal, then drained.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "api/host.hpp"
#include "base/guarded.hpp"
#include "base/runtime.hpp"

namespace nuvrel::api {

struct ServerLimits {
    std::size_t header_bytes = 16 * 1024;
    std::size_t body_bytes = 8 * 1024 * 1024;
    std::chrono::milliseconds head_time{10'000};
    std::chrono::milliseconds body_time{30'000};
    std::chrono::milliseconds idle_time{60'000};
    std::size_t connections = 64;
    // Connections of other users of this machine share a few places of their own, and a slow
    // head or an idle wait ends sooner, so they cannot crowd out the owner's tools.
    std::size_t others_connections = 8;
    std::chrono::milliseconds others_wait_time{3'000};
    std::chrono::milliseconds drain_time{35'000};
    // Whether the accepted socket `fd` was opened by this process's user; null: asked of the system.
    std::function<bool(int fd)> from_owner;
    // Every request's layers on the blocking pool, none on the connection's loop: the reference
    // the loop's answers are tested against.
    bool every_request_on_pool = false;
};

struct StartedServer {
    bool already_running = false;
    std::uint16_t port = 0;
};

// Whether a server runs, on which port, and its stop signals; one for the life of the process.
// All of it sits behind one lock, poisoned when a failure unwinds while it is held.
class LocalApiState {
public:
    LocalApiState();
    ~LocalApiState();  // after the runtime's shutdown: joins the write threads

    // Binds 127.0.0.1:`port` (0: the system picks) and serves on `runtime` until stopped. Answers
    // the bound port, "already running" without effect, or "Failed to bind 127.0.0.1:N: reason".
    // One start at a time, so a second sees the first running.
    std::expected<StartedServer, std::string> start(std::shared_ptr<ApiHost> host, base::Runtime& runtime,
                                                    std::uint16_t port, ServerLimits limits = {});

    bool is_running();  // a poisoned lock reads as false
    std::uint16_t port();
    // Sends the stop value to the running server; false when none runs.
    bool request_stop();
    // Stops the running server and closes its open connections at once, busy ones too.
    bool request_close_now();
    // Waits until no server runs, at most `limit`; true when none runs.
    bool wait_stopped(std::chrono::milliseconds limit);
    // Sends the stop signal and waits for the drain; for the end of a process.
    void stop_and_wait(std::chrono::milliseconds limit);

private:
    struct Run {
        std::function<void()> shutdown;
        std::function<void()> close_now;
        bool running = false;
        std::uint16_t port = 0;
    };
    // The drained server's last call.
    void finished();

    base::Guarded<Run> run_;
    // The threads of a page write's own work, shared by every server this state starts; made
    // by the first start, under run_'s lock.
    struct WriteThreads;
    std::unique_ptr<WriteThreads> writes_;
    std::condition_variable stopped_;  // waits on run_'s lock
};

}  // namespace nuvrel::api
