#pragma once
// The twelve managed states, one registered instance of each for the life of the process.
// VaultState, SearchState, GitState, InboxState, SshAgentState and the engine slot belong to
// their modules; the others are held here until their own subsystems take them over.
#include <string>
#include <string_view>

#include "api/approvals.hpp"
#include "api/host.hpp"
#include "api/limiter.hpp"
#include "api/server.hpp"
#include "hosted/engine_slot.hpp"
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

namespace nuvrel::commands {

using VaultState = vault::VaultState;
using SearchState = search::SearchState;
using GitState = history::GitState;
using SyncState = sync::SyncState;

using PairingState = api::PairingState;

using InboxState = inbox::InboxState;

// The hosted sync engine of this process and its auto-sync task.
using SyncV2Managed = hosted::EngineSlot;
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
