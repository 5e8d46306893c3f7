// Unlock, the two locks and the interface's activity signal: argument and state reading around
// the vault module. Subsystems this build does not carry yet answer "not available" in the log.
#include <memory>

#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "commands/register.hpp"
#include "history/git_state.hpp"
#include "history/sync_scheduler.hpp"
#include "search/search_state.hpp"
#include "vault/lock.hpp"
#include "vault/unlock.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

constexpr std::string_view kCryptoTarget = "nuvrel_lib::commands::crypto";
constexpr std::string_view kSyncTarget = "nuvrel_lib::commands::sync";

// The sink outlives every call (it belongs to the application); the watchers hold it by address.
std::shared_ptr<base::EventSink> borrowed_sink(base::EventSink& sink) {
    return std::shared_ptr<base::EventSink>(std::shared_ptr<void>(), &sink);
}

}  // namespace

void register_unlock_commands(Bindings& b) {
    b.bind("unlock_vault", [](Call& c) -> Outcome {
        NUVREL_TRY(password, c.secret_arg("password"));
        NUVREL_TRY(dir, c.arg<std::string>("vaultDir"));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(search, c.state<SearchState>("searchState"));
        NUVREL_TRY(git, c.state<GitState>("gitState"));
        NUVREL_TRY(sync, c.state<SyncState>("syncState"));
        NUVREL_TRY(sync_v2, c.state<SyncV2Managed>("syncV2"));
        NUVREL_TRY(inbox, c.state<InboxState>("inboxState"));
        vault::UnlockServices s;
        s.search = search.get();
        s.git = git.get();
        s.restore_key_pending = &sync_v2->restore_key_pending;
        s.inbox_running = &inbox->running;
        s.start_sync = [sync](const std::string& backend) {
            if (auto r = history::configure_sync_scheduler(*sync, backend); !r) {
                base::log::warn(kSyncTarget, "Failed to start sync: {}", r.error().to_string());
                return;
            }
            if (backend == "hosted" || backend == "gdrive")
                base::log::warn(kSyncTarget, "Failed to start sync: {}", "sync engine not available in this build");
        };
        s.start_local_api = [](std::uint16_t) {
            base::log::error(kCryptoTarget, "Local API auto-start failed: {}", "local API not available in this build");
        };
        s.start_ssh_agent = [] {
            base::log::error(kCryptoTarget, "SSH agent auto-start failed: {}", "SSH agent not available in this build");
        };
        s.start_inbox = [](const std::filesystem::path&, base::SecretBytes) {
            base::log::warn("nuvrel_lib::inbox", "[inbox] inbox watcher not available in this build");
        };
        vault::WatcherTiming timing = vault->watcher_timing ? vault->watcher_timing() : vault::WatcherTiming{};
        s.watchers.clock = timing.clock ? timing.clock.get() : &vault->clock();
        s.watchers.sleep = std::move(timing.sleep);
        s.watchers.keep_alive = std::move(timing.clock);
        s.watchers.events = borrowed_sink(c.events());

        auto r = vault::unlock_with_password(*vault, std::move(password), dir, s);
        if (!r) return std::unexpected(r.error().to_string());
        return std::string("null");
    });

    b.bind("lock_vault", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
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
        (void)api;
        (void)approvals;
        (void)limiter;

        // Approvals and the read limiter hold nothing in this build.
        vault::KeyLockServices s;
        s.flush_and_stop_sync = [sync] { history::flush_and_stop_sync_scheduler(*sync); };
        s.inbox_running = &inbox->running;
        s.git = git.get();
        s.search = search.get();
        auto r = vault::key_lock_vault(*vault, s);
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
