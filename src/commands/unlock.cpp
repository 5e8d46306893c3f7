// Unlock, the two locks and the interface's activity signal: argument and state reading around
// the vault module. Subsystems this build does not carry yet answer "not available" in the log.
#include "vault/unlock.hpp"

#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "commands/inbox_hook.hpp"
#include "commands/local_api.hpp"
#include "commands/lock_watchers.hpp"
#include "commands/log_targets.hpp"
#include "commands/login_jobs_hook.hpp"
#include "commands/post_unlock_init.hpp"
#include "commands/register.hpp"
#include "commands/ssh_agent.hpp"
#include "commands/unlock_jobs.hpp"
#include "history/git_state.hpp"
#include "hosted/engine_slot.hpp"
#include "pages/listing.hpp"
#include "platform/paths.hpp"
#include "search/search_state.hpp"
#include "sync/scheduler.hpp"
#include "vault/biometric.hpp"
#include "vault/folders.hpp"
#include "vault/lock.hpp"
#include "vault/post_unlock.hpp"
#include "vault/timers.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

// The sink outlives every call (it belongs to the application); the watchers hold it by address.
std::shared_ptr<base::EventSink> borrowed_sink(base::EventSink& sink) {
    return std::shared_ptr<base::EventSink>(std::shared_ptr<void>(), &sink);
}

// What the key lock ends, for the command and the idle watcher alike; absent parts are skipped.
// Held weakly: the watcher's copy must not keep the application's states alive past it.
struct KeyLockParts {
    std::weak_ptr<VaultState> vault;
    std::weak_ptr<SearchState> search;
    std::weak_ptr<GitState> git;
    std::weak_ptr<SyncState> sync;
    std::weak_ptr<ApprovalManager> approvals;
    std::weak_ptr<SecretReadLimiter> limiter;
    std::weak_ptr<InboxState> inbox;
    std::weak_ptr<SyncV2Managed> sync_v2;
    std::weak_ptr<BrowserJobs> jobs;
};

std::expected<void, vault::VaultError> key_lock(const KeyLockParts& parts) {
    auto vault = parts.vault.lock();
    if (!vault) return {};
    auto search = parts.search.lock();
    auto git = parts.git.lock();
    auto inbox = parts.inbox.lock();
    // The engine goes first: nothing syncs a vault whose keys are leaving memory.
    if (auto sync_v2 = parts.sync_v2.lock()) hosted::retire_sync_engine(*sync_v2);
    vault::KeyLockServices s;
    // Waiting requests are refused now and the session approvals end; grants stay.
    if (auto approvals = parts.approvals.lock()) s.clear_approvals = [approvals] { approvals->clear(); };
    // Every client starts the next unlock with a fresh budget.
    if (auto limiter = parts.limiter.lock()) s.clear_read_limiter = [limiter] { limiter->clear(); };
    if (auto jobs = parts.jobs.lock()) jobs->end_queued_jobs();
    if (auto sync = parts.sync.lock()) s.flush_and_stop_sync = [sync] { sync::flush_and_stop_sync_scheduler(*sync); };
    if (inbox) s.inbox_running = &inbox->running;
    s.git = git.get();
    s.search = search.get();
    return vault::key_lock_vault(*vault, s);
}

template <class T>
std::shared_ptr<T> state_if_managed(const Call& c, std::string_view param) {
    return c.state<T>(param).value_or(nullptr);
}

// The watchers' clock, events and idle key lock (the command's key lock), for any way in.
vault::WatcherEnv watcher_env(Call& c, VaultState& vault) {
    vault::WatcherEnv env;
    vault::WatcherTiming timing = vault.watcher_timing ? vault.watcher_timing() : vault::WatcherTiming{};
    env.clock = timing.clock ? timing.clock.get() : &vault.clock();
    env.sleep = std::move(timing.sleep);
    env.keep_alive = std::move(timing.clock);
    env.events = borrowed_sink(c.events());
    KeyLockParts parts{
        state_if_managed<VaultState>(c, "state"),          state_if_managed<SearchState>(c, "searchState"),
        state_if_managed<GitState>(c, "gitState"),         state_if_managed<SyncState>(c, "syncState"),
        state_if_managed<ApprovalManager>(c, "approvals"), state_if_managed<SecretReadLimiter>(c, "limiter"),
        state_if_managed<InboxState>(c, "inboxState"),     state_if_managed<SyncV2Managed>(c, "syncV2"),
        state_if_managed<BrowserJobs>(c, "browserJobs")};
    env.on_key_lock = [parts = std::move(parts)] {
        if (auto r = key_lock(parts); !r) base::log::error(kCryptoTarget, "Key lock: {}", r.error().to_string());
    };
    return env;
}

// What both unlocks hand the vault module: the states, the hooks of subsystems not in this build,
// and the watchers.
std::expected<vault::UnlockServices, std::string> unlock_services(Call& c, VaultState& vault,
                                                                  std::string_view search_param,
                                                                  std::string_view git_param,
                                                                  std::string_view sync_v2_param,
                                                                  std::string_view inbox_param) {
    NUVREL_TRY(search, c.state<SearchState>(search_param));
    NUVREL_TRY(git, c.state<GitState>(git_param));
    NUVREL_TRY(sync_v2, c.state<SyncV2Managed>(sync_v2_param));
    NUVREL_TRY(inbox, c.state<InboxState>(inbox_param));
    vault::UnlockServices s;
    // The states live as long as the application; the registry holds them.
    s.search = search.get();
    s.git = git.get();
    s.restore_key_pending = &sync_v2->restore_key_pending;
    s.inbox_running = &inbox->running;
    s.start_local_api = [&c](std::uint16_t port) {
        if (auto r = start_api_server(c, port); !r)
            base::log::error(kCryptoTarget, "Local API auto-start failed: {}", r.error());
    };
    s.start_ssh_agent = [&c] {
        if (auto r = start_ssh_agent_with_desktop_host(c); !r)
            base::log::error(kCryptoTarget, "SSH agent auto-start failed: {}", r.error());
    };
    s.start_inbox = inbox_start_hook(c, inbox, search, git);
    s.unlock_jobs = unlock_jobs();
    s.watchers = watcher_env(c, vault);
    return s;
}

// An engine of the vault that was open before must not sync on with this one's keys. The
// hosted engine itself is built on first use (ensure_engine), not here.
void after_unlock(VaultState& vault, SyncV2Managed& sync_v2) {
    if (auto dir = vault.get_vault_path()) hosted::retire_engine_of_other_vault(sync_v2, *dir);
}

// The page list needs no key, yet it is read only after the reply: beside the key's derivation,
// the unlock's critical path, its threads took the derivation's cores, and beside the unlock's own
// steps they held up every thread those start. The page's first listing waits for it and uses
// what it read.
void read_pages_after_unlock(const std::filesystem::path& folder) {
    try {
        std::thread([folder] { pages::read_listing_ahead(folder); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the list is read when it is asked for.
    }
}

}  // namespace

void watch_opened_vault(Call& c) {
    auto vault = state_if_managed<VaultState>(c, "state");
    if (!vault) return;
    auto dir = vault->get_vault_path();
    if (!dir || !vault->get_master_key()) return;
    vault->record_activity(*vault->last_activity);
    vault::start_lock_watchers(*vault, vault::read_config(*dir), watcher_env(c, *vault));
    if (auto app = platform::app_config_dir()) vault::write_last_vault(*app, *dir);
    // The window asks for the post-unlock follow-up only after an unlock: a vault created or
    // restored here is listed among its devices from the start.
    enter_this_device(*dir, vault->clock());
}

void register_unlock_commands(Bindings& b) {
    b.bind("unlock_vault", [](Call& c) -> Outcome {
        NUVREL_TRY(password, c.secret_arg("password"));
        NUVREL_TRY(dir, c.arg<std::string>("vaultDir"));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(sync, c.state<SyncState>("syncState"));
        NUVREL_TRY(s, unlock_services(c, *vault, "searchState", "gitState", "syncV2", "inboxState"));
        s.start_sync = [sync](const std::string& backend) { sync::start_sync_after_unlock(*sync, backend); };
        NUVREL_TRY(sync_v2, c.state<SyncV2Managed>("syncV2"));
        const auto before = vault->get_vault_path();
        auto r = vault::unlock_with_password(*vault, std::move(password), dir, s);
        end_queued_logins_if_switched(c, before);
        if (!r) {
            pages::drop_kept_listings();
            return std::unexpected(r.error().to_string());
        }
        after_unlock(*vault, *sync_v2);
        if (auto opened = vault->get_vault_path()) read_pages_after_unlock(*opened);
        return std::string("null");
    });

    b.bind("biometric_unlock", [](Call& c) -> Outcome {
        NUVREL_TRY(dir, c.arg<std::string>("vaultDir"));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(s, unlock_services(c, *vault, "searchState", "gitState", "syncV2", "inboxState"));
        NUVREL_TRY(sync_v2, c.state<SyncV2Managed>("syncV2"));
        const auto before = vault->get_vault_path();
        auto r = vault::biometric_unlock(*vault, dir, s);
        end_queued_logins_if_switched(c, before);
        if (!r) return std::unexpected(r.error().to_string());
        watch_opened_vault(c);
        after_unlock(*vault, *sync_v2);
        return std::string("null");
    });

    b.bind("lock_vault", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(sync_v2, c.state<SyncV2Managed>("syncV2"));
        // The engine goes first: nothing syncs a vault whose keys are leaving memory.
        hosted::retire_sync_engine(*sync_v2);
        vault::lock_vault(*vault);
        return std::string("null");
    });

    b.bind("key_lock_vault", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(search, c.state<SearchState>("searchState"));
        NUVREL_TRY(git, c.state<GitState>("gitState"));
        NUVREL_TRY(sync, c.state<SyncState>("syncState"));
        NUVREL_TRY(api, c.state<LocalApiState>("localApiState"));
        NUVREL_TRY(approvals, c.state<ApprovalManager>("approvals"));
        NUVREL_TRY(limiter, c.state<SecretReadLimiter>("limiter"));
        NUVREL_TRY(inbox, c.state<InboxState>("inboxState"));
        NUVREL_TRY(sync_v2, c.state<SyncV2Managed>("syncV2"));
        (void)api;
        auto jobs = state_if_managed<BrowserJobs>(c, "browserJobs");
        auto r = key_lock({vault, search, git, sync, approvals, limiter, inbox, sync_v2, jobs});
        if (!r) return std::unexpected(r.error().to_string());
        return std::string("null");
    });

    b.bind("touch_activity", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        vault::touch_activity(*vault);
        return std::string("null");
    });
}

}  // namespace nuvrel::commands
