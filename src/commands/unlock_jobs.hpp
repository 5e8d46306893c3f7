#pragma once
// The housekeeping every unlock starts after the lock watchers, each on a thread of its own: the
// agent-memory sweep (hourly, under the auto-lock watcher's flag), one rotation-reminder run and
// one trash purge.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "base/secret.hpp"
#include "vault/timers.hpp"
#include "vault/unlock_jobs.hpp"

namespace nuvrel::search {
class SearchState;
}

namespace nuvrel::commands {

// Number of 30 s waits before each sweep (one hour).
inline constexpr int kMemorySweepWaits = 120;

// Runs while `running` stays up (raised at unlock, lowered by lock and key-lock, whatever the
// auto-lock setting); the index is told about each deleted page when `search` is given.
void run_memory_ttl_cleanup(const std::filesystem::path& vault_dir, const std::shared_ptr<std::atomic<bool>>& running,
                            const vault::WatcherEnv& env, search::SearchState* search = nullptr);
// One pass over the fields due at `clock`'s time; the key copy is wiped over its whole capacity
// once the scan and the alert write are done.
void run_rotation_reminders(const std::filesystem::path& vault_dir, base::SecretBytes master_key,
                            std::uint32_t reminder_days, const base::Clock& clock = base::system_clock());
void run_trash_purge(const std::filesystem::path& vault_dir, std::uint32_t retention_days, const base::Clock& clock);

// The three in order: sweep, reminders (only with a key at hand), purge. Every unlock the
// commands start gets this list.
std::vector<vault::UnlockJob> unlock_jobs();

}  // namespace nuvrel::commands
