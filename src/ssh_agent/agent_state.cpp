#include "ssh_agent/agent_state.hpp"

#include "base/expected.hpp"

namespace nuvrel::ssh_agent {

bool SshAgentState::is_running() const {
    return record_.lock_ignoring_poison()->loop != nullptr;
}

std::expected<bool, std::string> SshAgentState::launch(const Bind& bind) {
    auto r = record_.lock_ignoring_poison();
    // A loop that was asked to stop does not count: a launch right after a stop starts a new one.
    if (r->loop && !r->loop->sent()) return false;
    auto loop = bind();
    NUVREL_CHECK(loop);
    r->loop = std::move(*loop);
    return true;
}

void SshAgentState::signal_stop() {
    // Sent outside the lock: the signal never waits, but it need not hold others up either.
    const std::shared_ptr<SshAgentStop> loop = record_.lock_ignoring_poison()->loop;
    if (loop) loop->send();
}

void SshAgentState::finish(const SshAgentStop& loop) {
    auto r = record_.lock_ignoring_poison();
    if (r->loop.get() == &loop) r->loop.reset();
}

}  // namespace nuvrel::ssh_agent
