/*
 * Holds the unlocked vault's keys, path and activity times in guarded cells, and wipes keys when
 * they are replaced or cleared. The group key may arrive later than the master key:
 * begin_group_key hands out a ticket, finish_group_key stores the result only if that ticket is
 * still current, and get_group_key waits in between. Each begin must be followed by a finish or a
 * cancel, or readers wait forever. Where a cell cannot be entered, getters answer as if it were
 * empty and setters return a lock error.
 */
#include "vault/vault_state.hpp"

#include "base/log.hpp"
#include "vault/log_targets.hpp"
#include "vault/timers.hpp"

namespace nuvrel::vault {

// Only the clock's address is kept, so the clock must outlive this object.
VaultState::VaultState(base::Clock& clock) : lock_watchers(std::make_shared<LockWatchers>()), clock_(&clock) {}

// Zeroes the full capacity and not just the size, since bytes past the end may remain from a
// longer earlier value. It must happen before the reset, which gives the memory back.
void wipe_key(std::optional<base::SecretBytes>& slot) noexcept {
    if (!slot) return;
    base::secure_zero(slot->data(), slot->capacity());
    slot.reset();
}

void drop_key_bound(KeyBoundCell& cell) noexcept {
    std::vector<std::shared_ptr<KeyBound>> held;
    // The list is swapped out under the lock, which ends with this statement. The dropped() calls
    // then run without it, and each holder is told once because the cell is already empty.
    std::swap(held, *cell.lock_ignoring_poison());
    for (const auto& k : held) k->dropped();
}

std::optional<std::filesystem::path> VaultState::get_vault_path() {
    auto r = vault_path.with([](std::optional<std::filesystem::path>& p) { return p; });
    return r ? std::move(*r) : std::nullopt;
}

namespace {
std::optional<base::SecretBytes> copy_key(KeyCell& cell) {
    auto r = cell.with([](std::optional<base::SecretBytes>& k) { return k; });
    if (!r) return std::nullopt;
    return std::move(*r);
}
std::expected<void, VaultError> store_key(KeyCell& cell, base::SecretBytes key) {
    bool ok = cell.with([&](std::optional<base::SecretBytes>& k) {
        // The old key is zeroed first; plain assignment could release its memory with the bytes
        // still in it.
        wipe_key(k);
        k = std::move(key);
    });
    if (!ok) {
        // The cell could not be entered, so the key was not moved and this copy still has to be
        // zeroed.
        base::secure_zero(key.data(), key.capacity());
        return std::unexpected(VaultError::lock());
    }
    return {};
}
}  // namespace

std::optional<base::SecretBytes> VaultState::get_master_key() {
    return copy_key(*master_key);
}
bool VaultState::has_master_key() {
    bool held = false;
    // Looks at the slot in place, so no further copy of the key is made just to test for it.
    master_key->read(
        [&held](const std::optional<base::SecretBytes>& k, base::GuardedVersion) { held = k.has_value(); });
    return held;
}
std::optional<base::SecretBytes> VaultState::get_group_key() {
    {
        std::unique_lock lk(group_key_pending->mutex);
        // Blocks while a derivation is running. The pending mutex is released before the key is
        // copied.
        group_key_pending->done.wait(lk, [this] { return !group_key_pending->running; });
    }
    return copy_key(*group_key);
}

void VaultState::record_activity(ClockCell& field) {
    record_activity(field, *clock_);
}

void VaultState::record_activity(ClockCell& field, const base::Clock& clock) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    // A clock before the epoch gives 0; cast directly, -5 would become a huge unsigned number.
    std::uint64_t v = s < 0 ? 0 : static_cast<std::uint64_t>(s);
    field.with([&](std::uint64_t& t) { t = v; });
}

std::uint64_t VaultState::read_activity(ClockCell& field) {
    auto r = field.with([](std::uint64_t& t) { return t; });
    // 0 also stands for a cell that could not be read.
    return r ? *r : 0;
}

std::expected<void, VaultError> VaultState::set_master_key(base::SecretBytes key) {
    // The sealing key has to be made while `key` is still here, as it is moved away below. A
    // failure is only logged, and the slot is then emptied so that no sealing key of an earlier
    // master key remains.
    auto sealing = crypto::make_sealing_key(key);
    if (!sealing) base::log::warn(kCryptoTarget, "[vault] No sealing key: {}", sealing.error().to_string());
    sealing_key.with(
        [&](std::optional<crypto::SealingKey>& k) { k = sealing ? std::optional(std::move(*sealing)) : std::nullopt; });
    auto stored = store_key(*master_key, std::move(key));
    // Runs even when storing failed, so holders bound to the previous key are dropped either way.
    drop_key_bound(*key_bound);
    return stored;
}
std::expected<void, VaultError> VaultState::set_group_key(base::SecretBytes key) {
    // Makes any running derivation's ticket stale, so its late result cannot replace the key
    // stored here.
    cancel_group_key();
    return store_key(*group_key, std::move(key));
}

std::uint64_t VaultState::begin_group_key() {
    std::uint64_t ticket = 0;
    {
        std::lock_guard lk(group_key_pending->mutex);
        // If the ticket was 4 it is now 5, and a derivation still holding 4 can no longer store
        // its result.
        ticket = ++group_key_pending->ticket;
        group_key_pending->running = true;
    }
    group_key->with([](std::optional<base::SecretBytes>& k) { wipe_key(k); });
    return ticket;
}

void VaultState::cancel_group_key() {
    {
        std::lock_guard lk(group_key_pending->mutex);
        ++group_key_pending->ticket;
        group_key_pending->running = false;
    }
    group_key_pending->done.notify_all();
}

bool finish_group_key(PendingGroupKey& pending, std::uint64_t ticket, KeyCell& master_cell,
                      std::span<const std::uint8_t> master, KeyCell& group_cell, std::optional<base::SecretBytes> key) {
    bool stored = false;
    {
        // Held across both checks and the store, so a cancel or another unlock comes wholly before
        // or after; the key cells are only ever taken inside it, never the other way round.
        std::lock_guard lk(pending.mutex);
        // An empty `key` means there is no result to store; `running` is still cleared below, so
        // waiting readers go on and find no key.
        if (pending.ticket == ticket && key) {
            // A poisoned master cell cannot tell: the ticket alone decides then.
            auto same = master_cell.with(
                [&](std::optional<base::SecretBytes>& k) { return k.has_value() && base::ct_equal(*k, master); });
            if (!same || *same) {
                stored = group_cell.with([&](std::optional<base::SecretBytes>& k) {
                    wipe_key(k);
                    k = std::move(key);
                });
            }
        }
        // A stale ticket must leave the flag alone, because it now belongs to a newer derivation
        // or was already cleared by a cancel.
        if (pending.ticket == ticket) pending.running = false;
    }
    pending.done.notify_all();
    // The key is still held here if it was refused or the cell could not be entered, so it is
    // wiped.
    if (!stored) wipe_key(key);
    return stored;
}

std::expected<void, VaultError> VaultState::clear_keys() {
    // Cancelling comes first, or a derivation finishing between the wipes could put a group key
    // back.
    cancel_group_key();
    // Both wipes run before either result is tested, so a failure on one cell does not leave the
    // other key in memory. sealing_key is not touched here.
    bool a = master_key->with([](std::optional<base::SecretBytes>& k) { wipe_key(k); });
    bool b = group_key->with([](std::optional<base::SecretBytes>& k) { wipe_key(k); });
    drop_key_bound(*key_bound);
    if (!a || !b) return std::unexpected(VaultError::lock());
    return {};
}

std::expected<void, VaultError> VaultState::set_vault_path(std::filesystem::path dir) {
    bool ok = vault_path.with([&](std::optional<std::filesystem::path>& p) { p = std::move(dir); });
    if (!ok) return std::unexpected(VaultError::lock());
    return {};
}

}  // namespace nuvrel::vault
