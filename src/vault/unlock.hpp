#pragma once
// Opening a vault with its master password: the folder check, the failed-attempt gate, the key
// file, the settings repair, the group key, the keychain refresh and the keys stored; then the
// work started for the open vault (post_unlock.hpp). Only the first part can make it fail. Unless
// the keychain copies need it first, the group key is derived by a worker after the reply.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "platform/keychain.hpp"
#include "platform/user_verifier.hpp"
#include "vault/timers.hpp"
#include "vault/unlock_jobs.hpp"
#include "vault/vault_error.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::search {
class SearchState;
}
namespace nuvrel::history {
class GitState;
}

namespace nuvrel::vault {

struct VaultConfig;

// What the unlock reaches beyond the vault module. Absent pieces are skipped; hooks of
// subsystems not in this build are supplied by the command layer.
struct UnlockServices {
    search::SearchState* search = nullptr;
    history::GitState* git = nullptr;
    std::atomic<bool>* restore_key_pending = nullptr;
    std::atomic<bool>* inbox_running = nullptr;

    std::function<void(const std::string& backend)> start_sync;
    std::function<void(std::uint16_t port)> start_local_api;
    std::function<void()> start_ssh_agent;
    std::function<void(const std::filesystem::path& vault, base::SecretBytes key)> start_inbox;
    // The application-data folder; empty hook: the user's configuration folder for this app.
    std::function<std::optional<std::filesystem::path>()> app_data_dir;

    platform::Keychain* keychain = nullptr;      // null: the default store
    platform::UserVerifier* verifier = nullptr;  // null: the platform's verifier
    WatcherEnv watchers;
    WatcherEnv jobs;                     // the per-unlock housekeeping threads (unlock_jobs.hpp)
    std::vector<UnlockJob> unlock_jobs;  // that housekeeping, started in this order
    // Runs the group key's derivation after the reply; empty: a thread of its own.
    std::function<void(std::function<void()>)> spawn_group_key;
};

// The body of the desktop command `unlock_vault`. The password is wiped on every exit.
std::expected<void, VaultError> unlock_with_password(VaultState& vault, base::SecretString password,
                                                     std::string_view vault_dir_text, UnlockServices& services);

// Step 7: fills a missing vault id and sets the key verifier of `master_key`; writes the
// settings unless both were already right. Returns the repaired record.
VaultConfig repair_settings(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> master_key);

}  // namespace nuvrel::vault
