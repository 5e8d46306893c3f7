#pragma once
// What the local API server and the SSH agent need of the process that hosts them, so the same
// server runs inside the desktop application and headless.
#include <functional>
#include <memory>
#include <string_view>

#include "commands/states.hpp"

namespace nuvrel::commands {

class ApiHost {
public:
    virtual ~ApiHost() = default;
    virtual std::shared_ptr<VaultState> vault_state() const = 0;
    virtual std::shared_ptr<SearchState> search_state() const = 0;
    virtual std::shared_ptr<GitState> git_state() const = 0;
    virtual std::shared_ptr<ApprovalManager> approval_manager() const = 0;
    virtual std::shared_ptr<SecretReadLimiter> secret_read_limiter() const = 0;
    virtual std::shared_ptr<BrowserJobs> browser_jobs() const = 0;
    virtual std::shared_ptr<SshAgentState> ssh_agent_state() const = 0;
    virtual std::shared_ptr<PairingState> pairing_state() const = 0;

    // "desktop" or the headless mode's name, for logs and status replies.
    virtual std::string_view mode_name() const = 0;
    // Tells the front end that pages changed outside it; never fails the caller.
    virtual void notify_pages_changed() = 0;
    // Runs `task` on the shared runtime without keeping a handle to it.
    virtual void spawn(std::function<void()> task) = 0;
    // The authorization decision and the approval request arrive with the local API server.
};

}  // namespace nuvrel::commands
