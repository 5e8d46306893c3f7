#pragma once
// Locking an open vault. The interface lock only ends the auto-lock watcher (the keys stay, so
// the local API keeps answering); the key lock tears down everything that acts with the keys,
// commits the pending change and wipes both keys, keeping the folder known.
#include <atomic>
#include <expected>
#include <functional>

#include "vault/vault_error.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::search {
class SearchState;
}
namespace nuvrel::history {
class GitState;
}

namespace nuvrel::vault {

void lock_vault(VaultState& vault);

// Pieces of other subsystems the key lock stops; absent ones are skipped.
struct KeyLockServices {
    std::function<void()> clear_approvals;
    std::function<void()> clear_read_limiter;
    std::atomic<bool>* inbox_running = nullptr;
    std::function<void()> flush_and_stop_sync;
    history::GitState* git = nullptr;
    search::SearchState* search = nullptr;
};

// lock_vault_and_flush: fails only with "internal lock error" when a key's lock is poisoned.
std::expected<void, VaultError> key_lock_vault(VaultState& vault, KeyLockServices& services);

// Interface activity. While a key is held, a lowered auto-lock flag (the interface was locked) is
// raised again and a new auto-lock watcher counts from now.
void touch_activity(VaultState& vault);

}  // namespace nuvrel::vault
