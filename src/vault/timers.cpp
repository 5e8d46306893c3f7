/*
 * Runs the polling loops that lock an idle vault, and starts, replaces and retires them.
 * plan_watchers turns the two settings into minutes, a loop is launched for each planned watcher,
 * and it compares activity stamps with a clock until the limit passes. Two kinds of shared atomics
 * steer the loops: a running flag per kind of watcher, lowered when it fires, and a token per
 * started watcher, raised to retire just that one. The functions that change LockWatchers hold its
 * mutex meanwhile. start_lock_watchers has to come first, since the restart functions start
 * nothing until it has stored an environment.
 */
#include "vault/timers.hpp"

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "platform/user_verifier.hpp"
#include "vault/log_targets.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::vault {

namespace {

// Without a token the running flag alone decides.
bool live(const std::shared_ptr<std::atomic<bool>>& running, const std::shared_ptr<std::atomic<bool>>& retired) {
    return running->load() && !(retired && retired->load());
}

void emit(const WatcherEnv& env, std::string_view event) {
    if (!env.events) return;
    // An exception let through here would leave the loop before its running flag is lowered and,
    // on a detached thread, terminate the program.
    try {
        env.events->emit(event, "null");
    } catch (...) {
        // A window that cannot be told changes nothing here.
    }
}

// False when no thread could be started; the caller clears the watcher's running flag, so the
// next unlock starts it again.
bool launch(const WatcherEnv& env, std::function<void()> body) {
    try {
        if (env.spawn)
            env.spawn(std::move(body));
        else
            std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error& e) {
        base::log::error(kCryptoTarget, "[vault] Could not start a lock timer: {}", e.what());
        return false;
    }
}

}  // namespace

void WatcherEnv::pause() const {
    if (sleep)
        sleep(kWatcherPoll);
    else
        std::this_thread::sleep_for(kWatcherPoll);
}

std::uint64_t elapsed_since(std::uint64_t last, const base::Clock& clock) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    if (now < 0) return 0;
    auto n = static_cast<std::uint64_t>(now);
    // With last = 1000, a clock at 1090 gives 90. A clock set back to 900 gives 0; the unsigned
    // subtraction would wrap to a huge value and fire the lock at once.
    return n > last ? n - last : 0;
}

void run_auto_lock_timer(const AutoLockWatcher& w, const WatcherEnv& env) {
    for (;;) {
        if (!live(w.running, w.retired)) return;
        env.pause();
        // Checked again because the watcher may have been stopped or retired during the sleep, and
        // must then end without firing.
        if (!live(w.running, w.retired)) return;
        auto last = w.last_activity->with([](std::uint64_t& t) { return t; });
        if (!last) return;
        // Zero means no activity has been stamped yet; measured from 1970, the limit would seem
        // long past.
        if (*last == 0) continue;
        // With 5 minutes the limit is 300 s: a poll at 290 s goes on, and the next one, about 30 s
        // later, fires. The lock can thus come up to one poll late.
        if (elapsed_since(*last, *env.clock) < w.limit_secs) continue;
        base::log::info(kCryptoTarget, "Backend auto-lock: timeout reached after {}m", w.minutes);
        platform::cancel_user_verification();
        emit(env, "vault-auto-lock");
        // The lowered flag over a still planned watcher is how apply_lock_minutes recognises a
        // locked interface.
        w.running->store(false);
        return;
    }
}

void run_key_lock_timer(const KeyLockWatcher& w, const WatcherEnv& env) {
    for (;;) {
        if (!live(w.running, w.retired)) return;
        env.pause();
        if (!live(w.running, w.retired)) return;
        auto ui = w.last_activity->with([](std::uint64_t& t) { return t; });
        if (!ui) return;
        auto api = w.last_api_activity->with([](std::uint64_t& t) { return t; });
        if (!api) return;
        // The later stamp counts, so use of either side keeps the keys. With ui = 1000, api = 1200
        // and a limit of 300 s, the keys go at the first poll from 1500 on, not from 1300.
        const std::uint64_t last = std::max(*ui, *api);
        if (last == 0) continue;
        if (elapsed_since(last, *env.clock) < w.limit_secs) continue;
        base::log::info(kCryptoTarget, "Key lock: zeroing master key after {}m without UI or API activity", w.minutes);
        platform::cancel_user_verification();
        // The keys are wiped before the hook and the event run, so whatever reacts to either finds
        // them already gone.
        w.master_key->with([](std::optional<base::SecretBytes>& k) { wipe_key(k); });
        if (w.key_bound) drop_key_bound(*w.key_bound);
        w.group_key->with([](std::optional<base::SecretBytes>& k) { wipe_key(k); });
        if (env.on_key_lock) env.on_key_lock();
        emit(env, "vault-key-locked");
        w.running->store(false);
        return;
    }
}

// A key-lock setting of 0 follows the auto-lock minutes instead of turning the key lock off: (15,
// 0) plans 15 for both, (0, 10) only the key lock, and (0, 0) neither.
WatcherPlan plan_watchers(std::uint32_t auto_lock_minutes, std::uint32_t key_lock_minutes) {
    WatcherPlan p;
    if (auto_lock_minutes != 0) p.auto_lock_minutes = auto_lock_minutes;
    const std::uint32_t k = key_lock_minutes != 0 ? key_lock_minutes : auto_lock_minutes;
    if (k != 0) p.key_lock_minutes = k;
    return p;
}

namespace {

using Tokens = std::vector<std::shared_ptr<std::atomic<bool>>>;

// Tokens are needed because successive watchers share one running flag: a restart within the old
// watcher's sleep keeps that flag raised, and the old loop would carry on beside the new one.
void retire(Tokens& tokens) {
    for (auto& t : tokens) t->store(true);
    tokens.clear();
}

// Under the record's lock: raises the flag and starts the watcher, whose token joins `tokens`.
// False when no thread could be started (the flag is lowered again).
bool raise_and_launch(const std::shared_ptr<std::atomic<bool>>& running, const WatcherEnv& env, Tokens& tokens,
                      std::shared_ptr<std::atomic<bool>> token, std::function<void()> body) {
    // Raised before the launch, since the loop checks the flag first and would end at once if it
    // were still low.
    running->store(true);
    if (!launch(env, std::move(body))) {
        running->store(false);
        return false;
    }
    tokens.push_back(std::move(token));
    return true;
}

bool start_auto_lock(VaultState& vault, LockWatchers& w, std::uint32_t minutes) {
    auto token = std::make_shared<std::atomic<bool>>(false);
    // Widened before the multiplication, as a large 32-bit minute count times 60 would overflow.
    AutoLockWatcher watcher{vault.auto_lock_running, vault.last_activity, static_cast<std::uint64_t>(minutes) * 60,
                            minutes, token};
    // The lambda holds its own copy of the environment, because a later start may replace w.env
    // while this watcher still runs.
    return raise_and_launch(vault.auto_lock_running, *w.env, w.auto_tokens, token,
                            [watcher, env = *w.env] { run_auto_lock_timer(watcher, env); });
}

bool start_key_lock(VaultState& vault, LockWatchers& w, std::uint32_t minutes) {
    auto token = std::make_shared<std::atomic<bool>>(false);
    KeyLockWatcher watcher{vault.key_lock_running,
                           vault.last_activity,
                           vault.last_api_activity,
                           vault.master_key,
                           vault.group_key,
                           static_cast<std::uint64_t>(minutes) * 60,
                           minutes,
                           token,
                           vault.key_bound};
    return raise_and_launch(vault.key_lock_running, *w.env, w.key_tokens, token,
                            [watcher, env = *w.env] { run_key_lock_timer(watcher, env); });
}

// Reads the settings from disk, so callers do it before taking the watchers' mutex. Without a
// vault path the plan is empty.
WatcherPlan current_plan(VaultState& vault) {
    auto dir = vault.get_vault_path();
    if (!dir) return {};
    const VaultConfig cfg = read_config(*dir);
    return plan_watchers(cfg.auto_lock_minutes, cfg.key_lock_minutes);
}

}  // namespace

WatcherPlan start_lock_watchers(VaultState& vault, const VaultConfig& cfg, const WatcherEnv& env) {
    LockWatchers& w = *vault.lock_watchers;
    std::lock_guard lk(w.mutex);
    retire(w.auto_tokens);
    retire(w.key_tokens);
    // Stored before the launches below, which dereference w.env.
    w.env = env;
    WatcherPlan plan = plan_watchers(cfg.auto_lock_minutes, cfg.key_lock_minutes);
    // A watcher that could not start is taken out of the plan, so a later apply_lock_minutes sees
    // a difference and tries again.
    if (plan.auto_lock_minutes && !start_auto_lock(vault, w, *plan.auto_lock_minutes)) plan.auto_lock_minutes.reset();
    if (plan.key_lock_minutes && !start_key_lock(vault, w, *plan.key_lock_minutes)) plan.key_lock_minutes.reset();
    w.plan = plan;
    return plan;
}

void retire_lock_watchers(VaultState& vault) {
    LockWatchers& w = *vault.lock_watchers;
    std::lock_guard lk(w.mutex);
    retire(w.auto_tokens);
    retire(w.key_tokens);
}

void restart_auto_lock_watcher(VaultState& vault) {
    const WatcherPlan plan = current_plan(vault);
    LockWatchers& w = *vault.lock_watchers;
    std::lock_guard lk(w.mutex);
    if (!w.env) return;
    retire(w.auto_tokens);
    // Only the auto-lock half is replaced; the key-lock watcher runs on, and its planned minutes
    // still match it.
    w.plan.auto_lock_minutes = plan.auto_lock_minutes;
    if (plan.auto_lock_minutes && !start_auto_lock(vault, w, *plan.auto_lock_minutes)) w.plan.auto_lock_minutes.reset();
}

void apply_lock_minutes(VaultState& vault) {
    const WatcherPlan plan = current_plan(vault);
    LockWatchers& w = *vault.lock_watchers;
    std::lock_guard lk(w.mutex);
    if (!w.env || !vault.get_master_key()) return;
    if (plan.key_lock_minutes != w.plan.key_lock_minutes) {
        retire(w.key_tokens);
        w.plan.key_lock_minutes = plan.key_lock_minutes;
        if (plan.key_lock_minutes && !start_key_lock(vault, w, *plan.key_lock_minutes)) w.plan.key_lock_minutes.reset();
    }
    if (plan.auto_lock_minutes != w.plan.auto_lock_minutes) {
        // A lowered flag over a running plan is a locked interface: its unlock starts the watcher.
        const bool locked = w.plan.auto_lock_minutes && !vault.auto_lock_running->load();
        retire(w.auto_tokens);
        // If the lock fired on a plan of 5 and the setting is now 10, only the plan changes here;
        // restart_auto_lock_watcher starts the new watcher.
        w.plan.auto_lock_minutes = plan.auto_lock_minutes;
        if (plan.auto_lock_minutes && !locked && !start_auto_lock(vault, w, *plan.auto_lock_minutes))
            w.plan.auto_lock_minutes.reset();
    }
}

void record_interface_activity(VaultState& vault) {
    LockWatchers& w = *vault.lock_watchers;
    // Keeps the environment from being replaced while its clock is read.
    std::lock_guard lk(w.mutex);
    VaultState::record_activity(*vault.last_activity, w.env ? *w.env->clock : vault.clock());
}

}  // namespace nuvrel::vault
