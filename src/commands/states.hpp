#pragma once
// The twelve managed states, one registered instance of each for the life of the process.
// VaultState, SearchState, GitState, InboxState and SshAgentState belong to their modules; the
// others are held here until their own subsystems take them over.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/approvals.hpp"
#include "api/host.hpp"
#include "api/limiter.hpp"
#include "api/server.hpp"
#include "inbox/inbox_state.hpp"
#include "ssh_agent/agent_state.hpp"

namespace nuvrel::vault {
class VaultState;
}
namespace nuvrel::search {
class SearchState;
}
namespace nuvrel::history {
class GitState;
}
namespace nuvrel::sync {
class SyncState;
}
namespace nuvrel::hosted {
class SyncEngine;
class AutoSyncTask;
}  // namespace nuvrel::hosted

namespace nuvrel::commands {

using VaultState = vault::VaultState;
using SearchState = search::SearchState;
using GitState = history::GitState;
using SyncState = sync::SyncState;

using PairingState = api::PairingState;

using InboxState = inbox::InboxState;

// The hosted sync engine of this process and its auto-sync task (commands/sync_engine.hpp).
// The two slots are taken one after the other, never nested: the task's first.
struct SyncV2Managed {
    std::mutex engine_mutex;
    std::shared_ptr<hosted::SyncEngine> engine;
    std::mutex auto_sync_mutex;
    std::shared_ptr<hosted::AutoSyncTask> auto_sync_task;
    bool closing = false;  // under auto_sync_mutex: the process is ending, no task starts
    // Set by a re-key or an adoption: the next use builds the engine afresh.
    std::atomic<bool> rebuild_requested{false};
    // One build at a time, so the restore key is written and published once.
    std::mutex build_mutex;
    // Counts retirements: a build that saw another count at its start is not installed.
    std::atomic<std::uint64_t> retirements{0};
    // Raised by every password unlock. Whether the restore key goes out is decided by the key
    // verifier in sync.json, not by this flag.
    std::atomic<bool> restore_key_pending{false};
    // Between two passes of the task; set by the host before the first command.
    std::chrono::milliseconds auto_sync_interval{30'000};
};
using LocalApiState = api::LocalApiState;
using ApprovalManager = api::ApprovalManager;
using BrowserJobs = api::BrowserJobs;
using SshAgentState = ssh_agent::SshAgentState;
using SecretReadLimiter = api::SecretReadLimiter;

// The full type name a failed lookup reports, per state type.
template <class T>
struct StateName;

#define NUVREL_STATE_NAME(T, text)                      \
    template <>                                         \
    struct StateName<T> {                               \
        static constexpr std::string_view value = text; \
    }
NUVREL_STATE_NAME(VaultState, "nuvrel_lib::commands::crypto::VaultState");
NUVREL_STATE_NAME(SearchState, "nuvrel_lib::commands::search::SearchState");
NUVREL_STATE_NAME(GitState, "nuvrel_lib::commands::git::GitState");
NUVREL_STATE_NAME(ApprovalManager, "nuvrel_lib::local_api::approval::ApprovalManager");
NUVREL_STATE_NAME(SecretReadLimiter, "nuvrel_lib::local_api::rate_limit::SecretReadLimiter");
NUVREL_STATE_NAME(BrowserJobs, "nuvrel_lib::local_api::browser_jobs::BrowserJobs");
NUVREL_STATE_NAME(SshAgentState, "nuvrel_lib::ssh_agent::server::SshAgentState");
NUVREL_STATE_NAME(PairingState, "nuvrel_lib::local_api::pairing::PairingState");
NUVREL_STATE_NAME(SyncState, "nuvrel_lib::commands::sync::SyncState");
NUVREL_STATE_NAME(SyncV2Managed, "nuvrel_lib::commands::sync_v2::SyncV2Managed");
NUVREL_STATE_NAME(LocalApiState, "nuvrel_lib::commands::local_api::LocalApiState");
NUVREL_STATE_NAME(InboxState, "nuvrel_lib::inbox::InboxState");
#undef NUVREL_STATE_NAME

}  // namespace nuvrel::commands
