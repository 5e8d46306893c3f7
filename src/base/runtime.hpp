#pragma once
// The shared asynchronous runtime: one event loop on a small pool of threads for tasks, and a
// separate blocking pool for slow file and crypto work, so tasks never stall the loop.
// Also the sink for events sent to the front end and the process's fatal-error exit.
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace nuvrel::base {

class Runtime {
public:
    virtual ~Runtime() = default;
    // Runs `task` on the event loop's threads; nothing waits for it.
    virtual void spawn(std::function<void()> task) = 0;
    // Runs `work` on the blocking pool.
    virtual void spawn_blocking(std::function<void()> work) = 0;
    // Lets queued work finish and joins every thread. Idempotent; the destructor calls it.
    virtual void shutdown() = 0;
};

struct RuntimeOptions {
    unsigned loop_threads = 2;
    unsigned blocking_threads = 4;
    // No loop threads: the caller runs the loop itself (`run_loop_here`), as serve mode does.
    bool caller_runs_loop = false;
};

std::shared_ptr<Runtime> make_runtime(RuntimeOptions options = {});

// Events from the back end to the front end: a name and a JSON payload ("null" for none).
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

// Drops every event (hosts without a front end).
std::shared_ptr<EventSink> null_event_sink();

// A fatal internal error: reports the message and its location, then ends the process at once,
// without unwinding. The desktop start installs a hook that appends the crash-log entry first.
using FatalHook = void (*)(std::string_view message, const std::source_location& where);
void set_fatal_hook(FatalHook hook) noexcept;
[[noreturn]] void fatal_internal_error(std::string_view message,
                                       std::source_location where = std::source_location::current());

}  // namespace nuvrel::base
