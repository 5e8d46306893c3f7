#include "vault/unlock_jobs.hpp"

#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/time.hpp"
#include "memory/cleanup.hpp"
#include "pages/trash.hpp"
#include "utilities/security_scan.hpp"
#include "vault/log_targets.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::vault {

namespace fs = std::filesystem;

namespace {

void launch_job(const WatcherEnv& env, std::function<void()> body) {
    if (env.spawn) {
        env.spawn(std::move(body));
        return;
    }
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        base::log::warn(kCryptoTarget, "[vault] Could not start a background job: {}", e.what());
    }
}

}  // namespace

void run_memory_ttl_cleanup(const fs::path& vault_dir, const std::shared_ptr<std::atomic<bool>>& running,
                            const WatcherEnv& env, search::SearchState* search) {
    for (;;) {
        if (!running->load()) return;
        for (int i = 0; i < kMemorySweepWaits; ++i) {
            if (!running->load()) return;
            env.pause();
        }
        if (!running->load()) return;
        const VaultConfig cfg = read_config(vault_dir);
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
    wipe_key(key);
    if (!counts) {
        base::log::warn(kCryptoTarget, "Rotation reminder check failed: {}", counts.error().to_string());
        return;
    }
    if (counts->raised + counts->resolved > 0)
        base::log::info(kCryptoTarget, "Rotation reminders: {} raised, {} resolved", counts->raised, counts->resolved);
}

void run_trash_purge(const fs::path& vault_dir, std::uint32_t days, const base::Clock& clock) {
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

void start_unlock_jobs(VaultState& vault, const fs::path& vault_dir, const VaultConfig& cfg, const WatcherEnv& env,
                       search::SearchState* search) {
    base::Clock* clock = env.clock;
    auto keep = env.keep_alive;
    // A fresh flag per unlock: the sweep of an earlier unlock ends with its own.
    vault.memory_sweep_running->store(false);
    vault.memory_sweep_running = std::make_shared<std::atomic<bool>>(true);
    launch_job(env, [vault_dir, running = vault.memory_sweep_running, env, search] {
        run_memory_ttl_cleanup(vault_dir, running, env, search);
    });
    if (auto key = vault.get_master_key())
        launch_job(env, [vault_dir, clock, keep, days = cfg.rotation_reminder_days,
                         k = std::make_shared<base::SecretBytes>(std::move(*key))]() mutable {
            run_rotation_reminders(vault_dir, std::move(*k), days, *clock);
        });
    launch_job(env,
               [vault_dir, clock, keep, days = cfg.trash_retention_days] { run_trash_purge(vault_dir, days, *clock); });
}

}  // namespace nuvrel::vault
