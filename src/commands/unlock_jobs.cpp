/*
 * Runs the housekeeping that follows an unlock: a repeating sweep of expired agent memories, a
 * rotation-reminder pass and a purge of overdue trash. The list returned at the end holds
 * starters, which copy what their job needs out of the unlock context and launch it. The sweep
 * loops until its shared flag drops, while the other two run once. Failures of the reminder pass
 * and the purge are logged as warnings, since no caller waits for a result.
 */
#include "commands/unlock_jobs.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "commands/log_targets.hpp"
#include "memory/cleanup.hpp"
#include "pages/trash.hpp"
#include "utilities/security_scan.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {

namespace fs = std::filesystem;

void run_memory_ttl_cleanup(const fs::path& vault_dir, const std::shared_ptr<std::atomic<bool>>& running,
                            const vault::WatcherEnv& env, search::SearchState* search) {
    for (;;) {
        if (!running->load()) return;
        // The hour is cut into 120 waits of 30 s with the flag read before each, so a lock ends
        // the sweep after at most one wait instead of a full hour.
        for (int i = 0; i < kMemorySweepWaits; ++i) {
            if (!running->load()) return;
            env.pause();
        }
        // The flag may have dropped during the last wait, which the loop above no longer checks.
        if (!running->load()) return;
        // Reading the config every round lets changed retention days apply to the next sweep
        // without a new unlock.
        const vault::VaultConfig cfg = vault::read_config(vault_dir);
        const memory::MemoryRetentionDays days{cfg.memory_episodic_retention_days, cfg.memory_semantic_retention_days,
                                               cfg.memory_procedural_retention_days};
        const std::uint64_t n = memory::cleanup_expired_memories(vault_dir, days, search, *env.clock);
        if (n > 0) base::log::info(kCryptoTarget, "Agent memory TTL cleanup: deleted {} expired memories", n);
    }
}

void run_rotation_reminders(const fs::path& vault_dir, base::SecretBytes master_key, std::uint32_t reminder_days,
                            const base::Clock& clock) {
    std::optional<base::SecretBytes> key(std::move(master_key));
    auto counts = utilities::apply_rotation_reminders(vault_dir, *key, reminder_days, clock);
    // The wipe comes before the result is examined, so the failure return below also leaves with
    // the key wiped.
    vault::wipe_key(key);
    if (!counts) {
        base::log::warn(kCryptoTarget, "Rotation reminder check failed: {}", counts.error().to_string());
        return;
    }
    if (counts->raised + counts->resolved > 0)
        base::log::info(kCryptoTarget, "Rotation reminders: {} raised, {} resolved", counts->raised, counts->resolved);
}

void run_trash_purge(const fs::path& vault_dir, std::uint32_t days, const base::Clock& clock) {
    // The time is taken once, so all entries are measured against the same moment. An entry whose
    // purge_at equals it is already due.
    const base::UtcDateTime now = base::UtcDateTime::now(clock);
    auto entries = pages::list_trash_entries(vault_dir, days);
    if (!entries) {
        base::log::warn(kCryptoTarget, "Trash purge failed: {}", entries.error().to_string());
        return;
    }
    std::size_t purged = 0;
    for (const auto& e : *entries) {
        if (e.purge_at > now) continue;
        if (auto r = pages::purge_trash_entry(vault_dir, e.id); !r) {
            base::log::warn(kCryptoTarget, "Trash purge failed: {}", r.error().to_string());
            return;
        }
        ++purged;
    }
    if (purged > 0) base::log::info(kCryptoTarget, "Trash: {} page(s) older than {} days purged", purged, days);
}

namespace {

void start_memory_sweep(const vault::UnlockJobContext& c) {
    // A fresh flag per unlock: the sweep of an earlier unlock ends with its own.
    c.vault.memory_sweep_running->store(false);
    // A new flag object is needed, not the old one raised again: an earlier sweep still in its
    // wait would see it up and carry on beside the new one.
    c.vault.memory_sweep_running = std::make_shared<std::atomic<bool>>(true);
    vault::launch_unlock_job(c.env, [vault_dir = c.vault_dir, running = c.vault.memory_sweep_running, env = c.env,
                                     search = c.search] { run_memory_ttl_cleanup(vault_dir, running, env, search); });
}

void start_rotation_reminders(const vault::UnlockJobContext& c) {
    auto key = c.vault.get_master_key();
    if (!key) return;
    // The clock is a plain pointer, so the job also holds keep_alive, which owns it when the
    // watcher timing supplied one. The key sits behind a shared pointer, so copying the closure
    // does not duplicate it; the job moves it out and can therefore run only once.
    vault::launch_unlock_job(c.env, [vault_dir = c.vault_dir, clock = c.env.clock, keep = c.env.keep_alive,
                                     days = c.cfg.rotation_reminder_days,
                                     k = std::make_shared<base::SecretBytes>(std::move(*key))]() mutable {
        run_rotation_reminders(vault_dir, std::move(*k), days, *clock);
    });
}

void start_trash_purge(const vault::UnlockJobContext& c) {
    vault::launch_unlock_job(c.env, [vault_dir = c.vault_dir, clock = c.env.clock, keep = c.env.keep_alive,
                                     days = c.cfg.trash_retention_days] { run_trash_purge(vault_dir, days, *clock); });
}

}  // namespace

std::vector<vault::UnlockJob> unlock_jobs() {
    return {{"memory sweep", start_memory_sweep},
            {"rotation reminders", start_rotation_reminders},
            {"trash purge", start_trash_purge}};
}

}  // namespace nuvrel::commands
