#pragma once
// The housekeeping every unlock starts after the lock watchers: the host names the jobs (the
// services' `unlock_jobs`), the unlock starts them in that order on the unlocking thread, and each
// puts its work on a thread of its own that reports only through the records it changes and its
// log lines.
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "vault/timers.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::search {
class SearchState;
}

namespace nuvrel::vault {

// What a job is handed at its start. `cfg` is the record the unlock read: read again on a job's
// thread, a damaged file could be recovered from its backup under a command that has begun since.
struct UnlockJobContext {
    VaultState& vault;
    const std::filesystem::path& vault_dir;
    const VaultConfig& cfg;
    const WatcherEnv& env;
    search::SearchState* search = nullptr;
};

struct UnlockJob {
    std::string name;
    std::function<void(const UnlockJobContext&)> start;
};

// Hands `body` to `env.spawn`, or else to a detached thread; one that cannot start is logged.
void launch_unlock_job(const WatcherEnv& env, std::function<void()> body);

void start_unlock_jobs(std::span<const UnlockJob> jobs, const UnlockJobContext& context);

}  // namespace nuvrel::vault
