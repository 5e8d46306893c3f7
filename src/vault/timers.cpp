#include "vault/timers.hpp"

#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "vault/log_targets.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::vault {

namespace {

bool live(const std::shared_ptr<std::atomic<bool>>& running, const std::shared_ptr<std::atomic<bool>>& retired) {
    return running->load() && !(retired && retired->load());
}

void emit(const WatcherEnv& env, std::string_view event) {
    if (!env.events) return;
    try {
        env.events->emit(event, "null");
    } catch (...) {
        // A window that cannot be told changes nothing here.
    }
}

// Retirement tokens of the watchers started per vault state.
struct Retirements {
    std::mutex mutex;
    std::map<const VaultState*, std::vector<std::shared_ptr<std::atomic<bool>>>> tokens;
};
Retirements& retirements() {
    static Retirements r;
    return r;
}

std::shared_ptr<std::atomic<bool>> new_token(const VaultState& vault) {
    auto t = std::make_shared<std::atomic<bool>>(false);
    auto& r = retirements();
    std::lock_guard lk(r.mutex);
    r.tokens[&vault].push_back(t);
    return t;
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
    return n > last ? n - last : 0;
}

void run_auto_lock_timer(const AutoLockWatcher& w, const WatcherEnv& env) {
    for (;;) {
        if (!live(w.running, w.retired)) return;
        env.pause();
        if (!live(w.running, w.retired)) return;
        auto last = w.last_activity->with([](std::uint64_t& t) { return t; });
        if (!last) return;
        if (*last == 0) continue;
        if (elapsed_since(*last, *env.clock) < w.limit_secs) continue;
        base::log::info(kCryptoTarget, "Backend auto-lock: timeout reached after {}m", w.minutes);
        emit(env, "vault-auto-lock");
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
        const std::uint64_t last = std::max(*ui, *api);
        if (last == 0) continue;
        if (elapsed_since(last, *env.clock) < w.limit_secs) continue;
        base::log::info(kCryptoTarget, "Key lock: zeroing master key after {}m without UI or API activity", w.minutes);
        w.master_key->with([](std::optional<base::SecretBytes>& k) { wipe_key(k); });
        if (w.key_bound) drop_key_bound(*w.key_bound);
        w.group_key->with([](std::optional<base::SecretBytes>& k) { wipe_key(k); });
        if (env.on_key_lock) env.on_key_lock();
        emit(env, "vault-key-locked");
        w.running->store(false);
        return;
    }
}

WatcherPlan plan_watchers(std::uint32_t auto_lock_minutes, std::uint32_t key_lock_minutes) {
    WatcherPlan p;
    if (auto_lock_minutes != 0) p.auto_lock_minutes = auto_lock_minutes;
    const std::uint32_t k = key_lock_minutes != 0 ? key_lock_minutes : auto_lock_minutes;
    if (k != 0) p.key_lock_minutes = k;
    return p;
}

WatcherPlan start_lock_watchers(VaultState& vault, const VaultConfig& cfg, const WatcherEnv& env) {
    WatcherPlan plan = plan_watchers(cfg.auto_lock_minutes, cfg.key_lock_minutes);
    if (plan.auto_lock_minutes) {
        AutoLockWatcher w{vault.auto_lock_running, vault.last_activity,
                          static_cast<std::uint64_t>(*plan.auto_lock_minutes) * 60, *plan.auto_lock_minutes,
                          new_token(vault)};
        vault.auto_lock_running->store(true);
        if (!launch(env, [w, env] { run_auto_lock_timer(w, env); })) {
            vault.auto_lock_running->store(false);
            plan.auto_lock_minutes.reset();
        }
    }
    if (plan.key_lock_minutes) {
        KeyLockWatcher w{
            vault.key_lock_running, vault.last_activity, vault.last_api_activity,
            vault.master_key,       vault.group_key,     static_cast<std::uint64_t>(*plan.key_lock_minutes) * 60,
            *plan.key_lock_minutes, new_token(vault),    vault.key_bound};
        vault.key_lock_running->store(true);
        if (!launch(env, [w, env] { run_key_lock_timer(w, env); })) {
            vault.key_lock_running->store(false);
            plan.key_lock_minutes.reset();
        }
    }
    return plan;
}

void retire_lock_watchers(VaultState& vault) {
    auto& r = retirements();
    std::lock_guard lk(r.mutex);
    auto it = r.tokens.find(&vault);
    if (it == r.tokens.end()) return;
    for (auto& t : it->second) t->store(true);
    r.tokens.erase(it);
}

}  // namespace nuvrel::vault
