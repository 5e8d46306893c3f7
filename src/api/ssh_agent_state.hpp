#pragma once
// Whether the SSH agent serves, and the stop channel of the loop last launched. The agent
// (ssh_agent/) keeps these; the identities route and the status command only read them.
#include <cstdint>
#include <memory>
#include <mutex>

namespace nuvrel::api {

// The sending side of one accept loop's stop signal.
class SshAgentStop {
public:
    virtual ~SshAgentStop() = default;
    // Asks the loop to stop; never waits for it. Later calls do nothing.
    virtual void send() = 0;
    virtual bool sent() const = 0;
};

class SshAgentState {
public:
    // `running` as read under its lock.
    bool is_running() const {
        std::lock_guard lock(running_mutex);
        return running;
    }

    // Kept by the agent: two fields, each under its own lock, never held together. `owner`
    // names the loop that set `running`, so an ending loop clears only its own.
    mutable std::mutex running_mutex;
    bool running = false;
    std::uint64_t owner = 0;
    std::mutex stop_mutex;
    std::shared_ptr<SshAgentStop> stop_signal;
    std::mutex launch_mutex;  // one launch at a time
};

}  // namespace nuvrel::api
