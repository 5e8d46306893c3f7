/*
 * Locks a vault at two depths and re-arms the auto-lock on activity. The light lock lowers flags
 * and drops key-bound state, while the deep one also stops services, flushes and then wipes the
 * keys. touch_activity tests the same auto_lock_running flag that the light lock lowers.
 */
#include "vault/lock.hpp"

#include "history/lock_flush.hpp"
#include "pages/listing.hpp"
#include "platform/user_verifier.hpp"
#include "search/search_state.hpp"
#include "vault/timers.hpp"

namespace nuvrel::vault {

void lock_vault(VaultState& vault) {
    platform::cancel_user_verification();
    vault.auto_lock_running->store(false);
    vault.memory_sweep_running->store(false);
    drop_key_bound(*vault.key_bound);
    // Titles and previews of pages stay no longer than the key they were listed under.
    pages::drop_kept_listings();
}

std::expected<void, VaultError> key_lock_vault(VaultState& vault, KeyLockServices& s) {
    platform::cancel_user_verification();
    vault.key_lock_running->store(false);
    if (s.clear_approvals) s.clear_approvals();
    if (s.clear_read_limiter) s.clear_read_limiter();
    if (s.inbox_running) s.inbox_running->store(false);
    // Both flushes come before the wipe, since work that needs a key could not finish after it.
    if (s.flush_and_stop_sync) s.flush_and_stop_sync();
    if (s.git) history::flush_git_batch_on_lock(*s.git);
    if (s.search) {
        if (auto g = s.search->lock()) g->get().reset();
    }
    // The result is checked only after the key-bound state and listings are dropped, so a poisoned
    // lock does not keep those alive.
    const bool wiped = vault.master_key->with([](std::optional<base::SecretBytes>& k) { wipe_key(k); });
    drop_key_bound(*vault.key_bound);
    pages::drop_kept_listings();
    if (!wiped) return std::unexpected(VaultError::lock());
    vault.cancel_group_key();
    if (!vault.group_key->with([](std::optional<base::SecretBytes>& k) { wipe_key(k); }))
        return std::unexpected(VaultError::lock());
    return {};
}

void touch_activity(VaultState& vault) {
    record_interface_activity(vault);
    if (vault.auto_lock_running->load()) return;
    if (!vault.get_master_key()) return;
    vault.auto_lock_running->store(true);
    // The interface is back from its lock, whose watcher has ended or is about to.
    restart_auto_lock_watcher(vault);
}

}  // namespace nuvrel::vault
