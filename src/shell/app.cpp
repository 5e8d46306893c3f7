#include "shell/app.hpp"

#include "history/git_state.hpp"
#include "history/sync_scheduler.hpp"
#include "search/search_state.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::shell {

using namespace nuvrel::commands;

void register_managed_states(StateRegistry& r) {
    r.manage(std::make_shared<PairingState>());
    r.manage(std::make_shared<VaultState>());
    r.manage(std::make_shared<SearchState>());
    r.manage(std::make_shared<GitState>());  // starts the batch worker
    r.manage(std::make_shared<SyncState>());
    r.manage(std::make_shared<SyncV2Managed>());
    r.manage(std::make_shared<LocalApiState>());
    r.manage(std::make_shared<ApprovalManager>());
    r.manage(std::make_shared<BrowserJobs>());
    r.manage(std::make_shared<SshAgentState>());
    r.manage(std::make_shared<SecretReadLimiter>());
    r.manage(std::make_shared<InboxState>());
}

App App::create(Options o) {
    App app;
    app.parts_ = std::make_shared<Parts>();
    auto& p = *app.parts_;
    p.registry = std::make_shared<StateRegistry>();
    register_managed_states(*p.registry);
    p.registry->state<VaultState>()->watcher_timing = std::move(o.watcher_timing);
    p.runtime = base::make_runtime(o.runtime);
    p.events = o.events ? o.events : base::null_event_sink();
    p.dispatcher = std::make_unique<Dispatcher>(p.registry, p.runtime, p.events);
    return app;
}

namespace {

class DesktopHost final : public ApiHost {
public:
    explicit DesktopHost(App app) : app_(std::move(app)) {}
    std::shared_ptr<VaultState> vault_state() const override { return app_.state<VaultState>(); }
    std::shared_ptr<SearchState> search_state() const override { return app_.state<SearchState>(); }
    std::shared_ptr<GitState> git_state() const override { return app_.state<GitState>(); }
    std::shared_ptr<ApprovalManager> approval_manager() const override { return app_.state<ApprovalManager>(); }
    std::shared_ptr<SecretReadLimiter> secret_read_limiter() const override { return app_.state<SecretReadLimiter>(); }
    std::shared_ptr<BrowserJobs> browser_jobs() const override { return app_.state<BrowserJobs>(); }
    std::shared_ptr<SshAgentState> ssh_agent_state() const override { return app_.state<SshAgentState>(); }
    std::shared_ptr<PairingState> pairing_state() const override { return app_.state<PairingState>(); }

    std::string_view mode_name() const override { return "desktop"; }
    void notify_pages_changed() override { app_.events().emit("pages-changed", "null"); }
    void spawn(std::function<void()> task) override { app_.runtime().spawn(std::move(task)); }

private:
    App app_;
};

}  // namespace

std::shared_ptr<ApiHost> make_desktop_host(const App& app) {
    return std::make_shared<DesktopHost>(app);
}

std::shared_ptr<SshAgentState> ssh_agent_state(const App& app) {
    return app.state<SshAgentState>();
}

}  // namespace nuvrel::shell
