#include "shell/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/log.hpp"
#include "history/git_state.hpp"
#include "history/work_tree_files.hpp"
#include "hosted/engine_slot.hpp"
#include "pages/listing.hpp"
#include "search/search_state.hpp"
#include "ssh_agent/server.hpp"
#include "sync/scheduler.hpp"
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
    p.registry->state<SyncV2Managed>()->auto_sync_interval = o.auto_sync_interval;
    p.runtime = base::make_runtime(o.runtime);
    p.events = o.events ? o.events : base::null_event_sink();
    p.dispatcher = std::make_unique<Dispatcher>(p.registry, p.runtime, p.events);
    return app;
}

std::shared_ptr<ApiHost> make_desktop_host(const App& app) {
    return make_desktop_api_host(*app.registry(), app.events_ptr(), app.runtime_ptr());
}

void App::shutdown() const {
    // The auto-sync task's timer would hold the loop open.
    hosted::close_sync_engine(*state<SyncV2Managed>());
    // A running server holds the loop open; it drains before the runtime stops.
    state<LocalApiState>()->stop_and_wait(std::chrono::seconds(40));
    ssh_agent::shutdown_ssh_agent(*state<SshAgentState>());
    parts_->runtime->shutdown();
}

std::shared_ptr<SshAgentState> ssh_agent_state(const App& app) {
    return app.state<SshAgentState>();
}

void end_process(int status) {
    // A save answered before the index took it is in the index before the process goes.
    search::wait_for_index_queues();
    // A listing file half written would leave its temporary file in the vault's private folder.
    pages::wait_for_listing_files();
    history::wait_for_checkout_flushes();
    base::log::flush();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace nuvrel::shell
