#pragma once
// What the local API server and the SSH agent need of the process that hosts them, so the same
// server runs inside the desktop application and headless.
#include <memory>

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
};

}  // namespace nuvrel::commands
