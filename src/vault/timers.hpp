#pragma once
// The two inactivity watchers of an unlocked vault. The auto-lock watcher only tells the
// interface ("vault-auto-lock"); the key-lock watcher wipes both keys once neither the interface
// nor the local API has been used for its limit ("vault-key-locked"). Each polls every 30 s and
// ends when its running flag is lowered, or when a later unlock has retired it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::vault {

struct VaultConfig;

inline constexpr std::chrono::seconds kWatcherPoll{30};

struct WatcherEnv {
    base::Clock* clock = &base::system_clock();
    // Empty: a real sleep. Tests pass one that moves a test clock instead.
    std::function<void(std::chrono::seconds)> sleep;
    std::shared_ptr<base::EventSink> events;  // null: events are dropped
    // Empty: each watcher gets a thread of its own. Tests may run them by hand.
    std::function<void(std::function<void()>)> spawn;
    std::shared_ptr<const void> keep_alive;  // whatever `clock` or `sleep` refer to
    // Run by the key-lock watcher once it wiped the keys: the rest of the key lock, what must
    // not outlive them (the host's own teardown, the one its key-lock command runs).
    std::function<void()> on_key_lock;

    // Waits one poll (kWatcherPoll) through `sleep`, or really.
    void pause() const;
};

struct AutoLockWatcher {
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<ClockCell> last_activity;
    std::uint64_t limit_secs = 0;
    std::uint32_t minutes = 0;
    std::shared_ptr<std::atomic<bool>> retired;  // optional
};

struct KeyLockWatcher {
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<ClockCell> last_activity;
    std::shared_ptr<ClockCell> last_api_activity;
    std::shared_ptr<KeyCell> master_key;
    std::shared_ptr<KeyCell> group_key;
    std::uint64_t limit_secs = 0;
    std::uint32_t minutes = 0;
    std::shared_ptr<std::atomic<bool>> retired;  // optional
    std::shared_ptr<KeyBoundCell> key_bound;     // optional
};

void run_auto_lock_timer(const AutoLockWatcher& w, const WatcherEnv& env);
void run_key_lock_timer(const KeyLockWatcher& w, const WatcherEnv& env);

// Minutes of each watcher for these settings; none: that watcher does not start.
struct WatcherPlan {
    std::optional<std::uint32_t> auto_lock_minutes;
    std::optional<std::uint32_t> key_lock_minutes;
};
WatcherPlan plan_watchers(std::uint32_t auto_lock_minutes, std::uint32_t key_lock_minutes);

// What was started for a vault state: the environment of the last start (none: nothing was
// ever started for it), the minutes of the watchers running now, and their retirement tokens.
struct LockWatchers {
    std::mutex mutex;
    std::optional<WatcherEnv> env;
    WatcherPlan plan;
    std::vector<std::shared_ptr<std::atomic<bool>>> auto_tokens;
    std::vector<std::shared_ptr<std::atomic<bool>>> key_tokens;
};

// Ends the watchers of earlier starts, then raises the flags of the planned watchers and starts
// them (the caller recorded the activity). The environment is kept for the restarts below.
WatcherPlan start_lock_watchers(VaultState& vault, const VaultConfig& cfg, const WatcherEnv& env);
// Ends every watcher started for this state so far, at its next check, without firing.
void retire_lock_watchers(VaultState& vault);
// The interface is back over the open vault: a new auto-lock watcher on the settings' minutes
// and the last start's environment (the one before it ended at the lock, or is told to end).
void restart_auto_lock_watcher(VaultState& vault);
// The settings changed: a watcher whose minutes differ now is replaced by one on the new minutes
// (the auto-lock watcher only while the interface is not locked). Nothing while no key is held.
void apply_lock_minutes(VaultState& vault);
// Interface activity, stamped by the clock the watchers compare it with.
void record_interface_activity(VaultState& vault);

// Whole seconds since `last`; 0 when `last` lies ahead or the clock reads before 1970.
std::uint64_t elapsed_since(std::uint64_t last, const base::Clock& clock);

}  // namespace nuvrel::vault
