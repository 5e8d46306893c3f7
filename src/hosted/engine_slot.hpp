#pragma once
// The hosted sync engine's place in the process: building it on first use, installing one a
// setup built, retiring it, the auto-sync task beside it, and the re-key after a new password.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "sync/sync_error.hpp"
#include "sync/sync_state.hpp"
#include "vault/keychain_entries.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::base {
class Runtime;
class EventSink;
}  // namespace nuvrel::base
namespace nuvrel::search {
class SearchState;
}
namespace nuvrel::history {
class GitState;
}

namespace nuvrel::hosted {

class SyncEngine;
class AutoSyncTask;
struct VaultMismatch;

// The hosted sync engine of this process and its auto-sync task.
// The two slots are taken one after the other, never nested: the task's first.
struct EngineSlot {
    std::mutex engine_mutex;
    std::shared_ptr<SyncEngine> engine;
    std::mutex auto_sync_mutex;
    std::shared_ptr<AutoSyncTask> auto_sync_task;
    bool closing = false;  // under auto_sync_mutex: the process is ending, no task starts
    // Set by a re-key or an adoption: the next use builds the engine afresh.
    std::atomic<bool> rebuild_requested{false};
    // One build at a time, so the restore key is written and published once.
    std::mutex build_mutex;
    // Counts retirements: a build that saw another count at its start is not installed.
    std::atomic<std::uint64_t> retirements{0};
    // Raised by every password unlock. Whether the restore key goes out is decided by the key
    // verifier in sync.json, not by this flag.
    std::atomic<bool> restore_key_pending{false};
    // Between two passes of the task; set by the host before the first command.
    std::chrono::milliseconds auto_sync_interval{30'000};
};

// What building an engine reaches; git, search and runtime may be null (tests), the engine
// then commits nothing itself, leaves the index alone, and no task starts.
struct EngineServices {
    vault::VaultState* vault = nullptr;
    EngineSlot* slots = nullptr;
    history::GitState* git = nullptr;
    search::SearchState* search = nullptr;
    base::Runtime* runtime = nullptr;
    // Where the window hears of pages a pull rewrote; the application's, outliving every engine.
    base::EventSink* events = nullptr;
};

// The open vault's folder; "sync not configured" without one.
std::expected<std::filesystem::path, sync::SyncError> sync_vault_folder(vault::VaultState& vault);
// The sealed account token; none when the vault holds none. Reading it needs the master key.
std::expected<std::optional<base::SecretString>, sync::SyncError> vault_account_token(
    vault::VaultState& vault, const std::filesystem::path& folder);

// What setup and verify register on: the folder, the vault id of its config.json (required
// when `need_vault_id`) and the account token.
struct RegistrationBasis {
    std::filesystem::path folder;
    std::optional<std::string> vault_id;
    base::SecretString token;
};
std::expected<RegistrationBasis, sync::SyncError> registration_basis(vault::VaultState& vault, bool need_vault_id);

// The engine in the slot, else one built from sync.json (with the restore keys written and
// published, and its auto-sync task started).
std::expected<std::shared_ptr<SyncEngine>, sync::SyncError> ensure_engine(const EngineServices& s);

// A new engine on this state and these credentials under the vault's group key, installed with
// its task. `built_at`: the retirement count read before the work began (a retirement since
// then wins and nothing is installed).
std::expected<std::shared_ptr<SyncEngine>, sync::SyncError> start_engine(const EngineServices& s,
                                                                         const std::filesystem::path& folder,
                                                                         sync::SyncStateV2 state,
                                                                         const vault::DeviceCredentials& credentials,
                                                                         std::uint64_t built_at);

// Setup and verify end alike: the state written, the engine built on it and started, and
// `log_line` logged.
std::expected<void, sync::SyncError> start_registered_engine(const EngineServices& s,
                                                             const std::filesystem::path& folder,
                                                             sync::SyncStateV2 state,
                                                             const vault::DeviceCredentials& credentials,
                                                             std::string_view log_line, std::uint64_t built_at);

// After the group key changed (a new password): the engine rebuilt under the new key, the
// account's copy (sealed under `previous_group_key`) replaced by a snapshot under it, its
// restore key published, and the service told, so that the other devices re-authenticate.
// Without sync.json nothing happens.
std::expected<void, sync::SyncError> notify_password_changed(const EngineServices& s,
                                                             std::span<const std::uint8_t> previous_group_key);

// After the account's copy was replaced under the engine's key: its restore key follows.
void publish_restore_key_after_replacement(vault::VaultState& vault, SyncEngine& engine);

// The engine in the slot; null when it is empty.
std::shared_ptr<SyncEngine> held_engine(EngineSlot& slots);
// Whether an auto-sync task runs beside the engine: what "sync runs in the background" means.
bool auto_sync_running(EngineSlot& slots);

// The mismatch the status shows: the identity check's, else the one the engine last saw.
std::optional<VaultMismatch> current_vault_mismatch(SyncEngine& engine);

// Sync switched off: the engine retired, this device's key out of the keychain (a failure
// only logged) and sync.json removed.
std::expected<void, sync::SyncError> disable_sync(const EngineServices& s);

// Empties both slots: the engine is retired (it sends nothing more and keeps no key) and its
// task cancelled.
void retire_sync_engine(EngineSlot& slots);
// Retires the engine only when it belongs to another vault folder.
void retire_engine_of_other_vault(EngineSlot& slots, const std::filesystem::path& vault);
// At the end of the process: retires, and no task starts any more.
void close_sync_engine(EngineSlot& slots);

}  // namespace nuvrel::hosted
