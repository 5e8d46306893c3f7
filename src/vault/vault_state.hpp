#pragma once
// The process-wide record of the open vault: folder, keys, activity clocks, watcher flags and
// the failed-attempt guard. Each field has its own lock; none is ever held with another.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/secret.hpp"
#include "crypto/text_seal.hpp"
#include "vault/brute_force.hpp"
#include "vault/vault_error.hpp"

namespace nuvrel::vault {

using KeyCell = base::Guarded<std::optional<base::SecretBytes>>;
using ClockCell = base::Guarded<std::uint64_t>;

// What a subsystem above opened with the master key and keeps to spare the work (the agent's
// built signing keys, the API's page replies), one of each kind. Its destructor wipes it; the
// cell drops it wherever the key is wiped, replaced or locked away, and tells it so at once
// (`dropped`), so that a user still holding it lets go of what it kept.
class KeyBound {
public:
    virtual ~KeyBound() = default;
    virtual void dropped() noexcept {}
};
using KeyBoundCell = base::Guarded<std::vector<std::shared_ptr<KeyBound>>>;

// The cell's `T`, made when it holds none; null when the cell is poisoned. A `T` found leaves
// the cell's version as it was.
template <class T>
std::shared_ptr<T> key_bound_of(KeyBoundCell& cell) {
    std::shared_ptr<T> found;
    auto find = [&found](const std::vector<std::shared_ptr<KeyBound>>& held) {
        for (const auto& k : held)
            if (auto t = std::dynamic_pointer_cast<T>(k)) {
                found = std::move(t);
                return;
            }
    };
    if (!cell.read([&](const auto& held, base::GuardedVersion) { find(held); })) return nullptr;
    if (found) return found;
    auto g = cell.lock();
    if (!g) return nullptr;
    find(**g);
    if (!found) (*g)->push_back(found = std::make_shared<T>());
    return found;
}

// The lock watchers' own clock and wait, for a host that runs them apart from the state's clock.
// Empty members: the state's clock and real waits.
struct WatcherTiming {
    std::shared_ptr<base::Clock> clock;
    std::function<void(std::chrono::seconds)> sleep;
};

// The group key of an unlock that answered before it was derived. Each unlock that leaves it to
// a worker takes a new ticket; storing a key, wiping the keys or a later unlock takes another, so
// a worker holding an old ticket drops its result.
// The lock watchers started for a vault state and how (vault/timers.hpp).
struct LockWatchers;

struct PendingGroupKey {
    std::mutex mutex;
    std::condition_variable done;
    std::uint64_t ticket = 0;
    bool running = false;
};

class VaultState {
public:
    explicit VaultState(base::Clock& clock = base::system_clock());

    // Shared with the watchers started at unlock, which outlive the command that started them.
    std::shared_ptr<KeyCell> master_key = std::make_shared<KeyCell>();
    std::shared_ptr<KeyCell> group_key = std::make_shared<KeyCell>();
    std::shared_ptr<KeyBoundCell> key_bound = std::make_shared<KeyBoundCell>();
    std::shared_ptr<PendingGroupKey> group_key_pending = std::make_shared<PendingGroupKey>();
    std::shared_ptr<ClockCell> last_activity = std::make_shared<ClockCell>();
    std::shared_ptr<ClockCell> last_api_activity = std::make_shared<ClockCell>();
    std::shared_ptr<std::atomic<bool>> auto_lock_running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> key_lock_running = std::make_shared<std::atomic<bool>>(false);
    // The hourly memory sweep's: up from unlock to lock, whatever the auto-lock setting.
    std::shared_ptr<std::atomic<bool>> memory_sweep_running = std::make_shared<std::atomic<bool>>(false);
    base::Guarded<std::optional<std::filesystem::path>> vault_path;
    // Made with each master key stored and kept past the key lock: what the window could not
    // save is sealed with it for the next unlock, with no key at hand that opens it.
    base::Guarded<std::optional<crypto::SealingKey>> sealing_key;
    GuardCell brute_force;
    // Set by the host before the first command, read-only after; asked once per unlock, for the
    // watchers that unlock starts. Empty: the state's clock and real waits.
    std::function<WatcherTiming()> watcher_timing;
    // Kept so that an interface lock or a change of the minutes can start them again.
    const std::shared_ptr<LockWatchers> lock_watchers;

    std::optional<std::filesystem::path> get_vault_path();
    // A copy that belongs to the caller (it zeroes itself on release).
    std::optional<base::SecretBytes> get_master_key();
    // Whether a master key is held, without a copy of it.
    bool has_master_key();
    // Waits while the group key of the last unlock is still being derived.
    std::optional<base::SecretBytes> get_group_key();

    // Whole Unix seconds of the clock (0 before 1970) into the given field.
    void record_activity(ClockCell& field);
    static void record_activity(ClockCell& field, const base::Clock& clock);
    std::uint64_t read_activity(ClockCell& field);

    // The previous key is wiped before it is replaced; a poisoned lock gives "internal lock error".
    std::expected<void, VaultError> set_master_key(base::SecretBytes key);
    std::expected<void, VaultError> set_group_key(base::SecretBytes key);
    std::expected<void, VaultError> clear_keys();

    // The group key is left to a worker: the held one is wiped and readers wait from now until
    // the worker's finish_group_key or a cancel. Returns the worker's ticket.
    std::uint64_t begin_group_key();
    // Readers stop waiting; a worker's result still under way is dropped.
    void cancel_group_key();
    std::expected<void, VaultError> set_vault_path(std::filesystem::path dir);

    base::Clock& clock() noexcept { return *clock_; }

private:
    base::Clock* clock_;
};

// Wipes the held key over its whole capacity, then drops it.
void wipe_key(std::optional<base::SecretBytes>& slot) noexcept;
// Lets go of what the cell holds (also when poisoned); it is wiped once its last user is done.
void drop_key_bound(KeyBoundCell& cell) noexcept;

// The worker's end: `key` is stored when `ticket` is still the current one and the master key
// cell still holds `master` (a key lock wipes it first, another vault's unlock replaces it);
// otherwise it is wiped. Readers waiting for it go on either way, also when there is no key.
// True when stored.
bool finish_group_key(PendingGroupKey& pending, std::uint64_t ticket, KeyCell& master_cell,
                      std::span<const std::uint8_t> master, KeyCell& group_cell, std::optional<base::SecretBytes> key);

}  // namespace nuvrel::vault
