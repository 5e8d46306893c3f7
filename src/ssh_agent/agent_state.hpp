#pragma once
// Whether the SSH agent serves, and the stop signal of the loop that does: one record behind one
// lock, kept by the launch and the accept loops. Hosts only ask whether it runs.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/guarded.hpp"

namespace nuvrel::ssh_agent {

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
    // A loop serves: from its launch until it ends, also after its stop was sent.
    bool is_running() const;

    using Bind = std::function<std::expected<std::shared_ptr<SshAgentStop>, std::string>()>;
    // One launch at a time: `bind` runs under the lock, unless a loop serves that was not asked
    // to stop (the answer is then false); the loop it answers becomes the running one.
    std::expected<bool, std::string> launch(const Bind& bind);

    // Sends the running loop's stop signal; nothing when none runs.
    void signal_stop();

    // An ending loop's last call: the record lets go of it while it is still the running one.
    void finish(const SshAgentStop& loop);

private:
    struct Record {
        std::shared_ptr<SshAgentStop> loop;  // the agent runs while one is held
    };
    // Nothing under the lock can leave the record half-changed (it changes in one noexcept
    // assignment), so a poisoned mark has nothing to guard against and is not consulted.
    mutable base::Guarded<Record> record_;
};

}  // namespace nuvrel::ssh_agent
