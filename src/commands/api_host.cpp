/*
 * Gives the API side one object through which it reaches the desktop application's shared state,
 * its window events and its task runtime. The state objects are fetched from the registry at
 * construction and then handed out as the same shared instances on every call. Requests that need
 * the user go out as events carrying JSON, and their answers do not come back through this class.
 * Background work goes to a runtime that the host does not keep alive.
 */
#include "commands/api_host.hpp"

#include "base/log.hpp"

namespace nuvrel::commands {
namespace {

class DesktopHost final : public ApiHost {
public:
    // The registry is used only during construction and no reference to it is kept, so each state
    // must be obtainable from it by then.
    DesktopHost(const StateRegistry& r, std::shared_ptr<base::EventSink> events, std::weak_ptr<base::Runtime> runtime)
        : vault_(r.state<VaultState>()),
          search_(r.state<SearchState>()),
          git_(r.state<GitState>()),
          approvals_(r.state<ApprovalManager>()),
          limiter_(r.state<SecretReadLimiter>()),
          jobs_(r.state<BrowserJobs>()),
          ssh_(r.state<SshAgentState>()),
          pairing_(r.state<PairingState>()),
          events_(std::move(events)),
          runtime_(std::move(runtime)) {}

    std::shared_ptr<VaultState> vault_state() const override { return vault_; }
    std::shared_ptr<SearchState> search_state() const override { return search_; }
    std::shared_ptr<GitState> git_state() const override { return git_; }
    std::shared_ptr<ApprovalManager> approval_manager() const override { return approvals_; }
    std::shared_ptr<SecretReadLimiter> secret_read_limiter() const override { return limiter_; }
    std::shared_ptr<BrowserJobs> browser_jobs() const override { return jobs_; }
    std::shared_ptr<PairingState> pairing_state() const override { return pairing_; }
    bool ssh_agent_running() const override { return ssh_->is_running(); }

    std::string_view mode_name() const override { return "desktop"; }
    void notify_pages_changed() override { events_->emit("pages-changed", "null"); }
    // Gives the same default decision for every client and request; the arguments are left unnamed
    // because none is looked at.
    api::PolicyDecision authorize(const vault::ClientToken&, std::string_view, std::string_view) override {
        return api::PolicyDefault{};
    }
    bool show_approval_request(api::SecretAccessRequest request) override {
        try {
            events_->emit("secret-access-request", api::secret_access_request_json(request));
            // True means that the event was handed over without an exception, not that the user
            // has seen or answered it.
            return true;
        } catch (...) {
            // A failure while building the JSON or emitting it becomes false, so the caller gets
            // an answer and no exception.
            return false;
        }
    }
    bool show_pairing_request(const api::PairingRequest& request) override {
        try {
            events_->emit("extension-pairing-request", api::pairing_request_json(request));
            return true;
        } catch (...) {
            return false;
        }
    }
    void spawn(std::function<void()> task) override {
        // The lock holds the runtime for the length of this call. Once the runtime is gone the
        // task is dropped without being run, and the caller is not told.
        if (auto rt = runtime_.lock()) rt->spawn(std::move(task));
    }

private:
    std::shared_ptr<VaultState> vault_;
    std::shared_ptr<SearchState> search_;
    std::shared_ptr<GitState> git_;
    std::shared_ptr<ApprovalManager> approvals_;
    std::shared_ptr<SecretReadLimiter> limiter_;
    std::shared_ptr<BrowserJobs> jobs_;
    std::shared_ptr<SshAgentState> ssh_;
    std::shared_ptr<PairingState> pairing_;
    std::shared_ptr<base::EventSink> events_;
    // Weak, so that a host still in use does not prolong the runtime's life.
    std::weak_ptr<base::Runtime> runtime_;
};

}  // namespace

std::shared_ptr<ApiHost> make_desktop_api_host(const StateRegistry& registry, std::shared_ptr<base::EventSink> events,
                                               std::weak_ptr<base::Runtime> runtime) {
    return std::make_shared<DesktopHost>(registry, std::move(events), std::move(runtime));
}

}  // namespace nuvrel::commands
