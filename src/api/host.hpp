#pragma once
// What the local API server and the SSH agent need of the process that hosts them, so the same
// server runs inside the desktop application and headless.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/limiter.hpp"
#include "api/pairing.hpp"
#include "base/clock.hpp"
#include "browser/login_jobs.hpp"

namespace nuvrel::vault {
class VaultState;
struct ClientToken;
enum class ClientScope;
}  // namespace nuvrel::vault
namespace nuvrel::search {
class SearchState;
}
namespace nuvrel::history {
class GitState;
}

namespace nuvrel::api {

class ApprovalManager;  // api/approvals.hpp

// The host's one queue of browser login jobs.
using BrowserJobs = browser::BrowserJobs;

struct PolicyAllow {};
struct PolicyDeny {
    std::string message;
};
struct PolicyDefault {};
using PolicyDecision = std::variant<PolicyAllow, PolicyDeny, PolicyDefault>;

// The question put to the user before a sensitive request; its JSON keys keep this order.
struct SecretAccessRequest {
    std::string request_id;
    std::string tool_name;
    std::optional<std::string> page_path;
    std::string client_id;
    std::string client_name;
    std::string target;
    std::uint32_t recent_secret_reads = 0;
    std::optional<std::string> page_title;  // of the page the target names, when it reads
};
// Compact JSON, `page_path` and `page_title` null when absent.
std::string secret_access_request_json(const SecretAccessRequest& r);

class ApiHost {
public:
    virtual ~ApiHost() = default;
    virtual std::shared_ptr<vault::VaultState> vault_state() const = 0;
    virtual std::shared_ptr<search::SearchState> search_state() const = 0;
    virtual std::shared_ptr<history::GitState> git_state() const = 0;
    virtual std::shared_ptr<ApprovalManager> approval_manager() const = 0;
    virtual std::shared_ptr<SecretReadLimiter> secret_read_limiter() const = 0;
    virtual std::shared_ptr<BrowserJobs> browser_jobs() const = 0;
    virtual std::shared_ptr<PairingState> pairing_state() const = 0;
    // Whether the host's SSH agent serves; the agent itself keeps that state.
    virtual bool ssh_agent_running() const = 0;

    // "desktop" or the headless mode's name, for logs and status replies.
    virtual std::string_view mode_name() const = 0;
    // Tells the front end that pages changed outside it; never fails the caller.
    virtual void notify_pages_changed() = 0;
    // Answers at once, never waiting on the user.
    virtual PolicyDecision authorize(const vault::ClientToken& client, std::string_view action,
                                     std::string_view target) = 0;
    // True when the request was passed on to be shown; false when no user can be asked.
    virtual bool show_approval_request(SecretAccessRequest request) = 0;
    // The same for a pairing request waiting in the pairing window.
    virtual bool show_pairing_request(const PairingRequest& request) = 0;
    // Runs `task` on the shared runtime without keeping a handle to it.
    virtual void spawn(std::function<void()> task) = 0;
};

}  // namespace nuvrel::api
