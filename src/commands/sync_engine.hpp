#pragma once
// The hosted sync engine's place in the process: building it on first use, installing one a
// setup built, retiring it, and the auto-sync task beside it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "commands/states.hpp"
#include "sync/sync_error.hpp"
#include "sync/sync_state.hpp"
#include "vault/keychain_entries.hpp"

namespace nuvrel::base {
class Runtime;
class EventSink;
}  // namespace nuvrel::base

namespace nuvrel::commands {

// What building an engine reaches; git, search and runtime may be null (tests), the engine
// then commits nothing itself, leaves the index alone, and no task starts.
struct EngineServices {
    VaultState* vault = nullptr;
    SyncV2Managed* slots = nullptr;
    GitState* git = nullptr;
    SearchState* search = nullptr;
    base::Runtime* runtime = nullptr;
};

// The engine in the slot, else one built from sync.json (with the restore keys written and
// published, and its auto-sync task started).
std::expected<std::shared_ptr<hosted::SyncEngine>, sync::SyncError> ensure_engine(const EngineServices& s);

// The states a call reaches for the engine; the registry keeps them for the life of the process.
std::expected<EngineServices, std::string> call_engine_services(Call& c);

// A new engine on this state and these credentials under the vault's group key, installed with
// its task. `built_at`: the retirement count read before the work began (a retirement since
// then wins and nothing is installed).
std::expected<std::shared_ptr<hosted::SyncEngine>, sync::SyncError> start_engine(
    const EngineServices& s, const std::filesystem::path& folder, sync::SyncStateV2 state,
    const vault::DeviceCredentials& credentials, std::uint64_t built_at);

// After the group key changed (a new password): the engine rebuilt under the new key, the
// account's copy (sealed under `previous_group_key`) replaced by a snapshot under it, its
// restore key published, and the service told, so that the other devices re-authenticate.
// Without sync.json nothing happens.
std::expected<void, sync::SyncError> notify_password_changed(const EngineServices& s,
                                                             std::span<const std::uint8_t> previous_group_key);

// After the account's copy was replaced under the engine's key: its restore key follows.
void publish_restore_key_after_replacement(VaultState& vault, hosted::SyncEngine& engine);

// One "vault-identity-progress" event: {"stage", "bytes" or null}.
void emit_vault_identity_progress(base::EventSink& events, std::string_view stage, std::optional<std::uint64_t> bytes);

// Empties both slots: the engine is retired (it sends nothing more and keeps no key) and its
// task cancelled.
void retire_sync_engine(SyncV2Managed& slots);
// Retires the engine only when it belongs to another vault folder.
void retire_engine_of_other_vault(SyncV2Managed& slots, const std::filesystem::path& vault);
// At the end of the process: retires, and no task starts any more.
void close_sync_engine(SyncV2Managed& slots);

}  // namespace nuvrel::commands
