// The engine slot: one engine at a time, built from sync.json on first use or installed by a
// setup, retired by a lock, a disable or another vault.
#include "hosted/engine_slot.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "hosted/auto_sync.hpp"
#include "hosted/devices.hpp"
#include "hosted/engine.hpp"
#include "hosted/log_targets.hpp"
#include "hosted/restore.hpp"
#include "hosted/restore_keys.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "vault/keychain_entries.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::hosted {

namespace fs = std::filesystem;
using sync::SyncError;
using vault::VaultState;
using EngineRef = std::shared_ptr<SyncEngine>;

namespace {

// build_from_sync_json compares the backend in sync.json with this exactly, so "Hosted" or an
// empty backend is refused as unsupported.
constexpr std::string_view kHosted = "hosted";

// config.json as the setup reads it: the file itself, no backup and no defaults.
std::expected<nlohmann::json, SyncError> read_config_json(const fs::path& folder) {
    auto text = base::read_file(vault::config_path(folder));
    NUVREL_CHECK_MAP(text, SyncError::io);
    try {
        return nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(SyncError::json(e.what()));
    }
}

// A member of another kind counts as absent: a numeric "vault_id": 7 gives none, just like a
// config that is an array.
std::optional<std::string> string_member(const nlohmann::json& doc, const char* key) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Puts the engine in the slot (one there before is retired) and gives it a task of its own.
// An engine built while a retirement happened (a lock, a disable) is retired at once instead:
// nothing built from keys or a sync.json that are gone may run.
std::expected<void, SyncError> install_engine(EngineSlot& slots, const EngineRef& engine, base::Runtime* runtime,
                                              std::uint64_t built_at) {
    // Declared outside the lock so that the old engine is retired after engine_mutex is released.
    EngineRef replaced;
    {
        std::lock_guard g(slots.engine_mutex);
        // The check and the swap share one lock. retire_sync_engine raises the count before it
        // empties the slot, so a retirement is either seen here or finds this engine in the slot
        // afterwards. Example: a build starts at count 4, a lock makes it 5, and 5 != 4 refuses
        // the engine.
        if (slots.retirements.load() != built_at) {
            engine->retire();
            return std::unexpected(SyncError::not_configured());
        }
        replaced = std::exchange(slots.engine, engine);
    }
    // Installing the engine that is already in the slot must not retire it, hence the comparison.
    if (replaced && replaced != engine) replaced->retire();
    std::lock_guard g(slots.auto_sync_mutex);
    // The old task is cancelled before another can start, so the slot does not lose track of one
    // still running.
    if (slots.auto_sync_task) slots.auto_sync_task->cancel();
    slots.auto_sync_task.reset();
    // Having no task is still success: the engine stays in the slot and serves the calls that ask
    // for it.
    if (slots.closing || !runtime) return {};
    slots.auto_sync_task = start_auto_sync(*runtime, engine, slots.auto_sync_interval);
    return {};
}

// A new engine on the vault's state and credentials, with the restore keys looked after.
EngineRef build_engine(const EngineServices& s, const fs::path& folder, sync::SyncStateV2 state,
                       const vault::DeviceCredentials& credentials, base::SecretBytes group_key) {
    // Without a master key both restore key steps below are skipped and the engine is built all
    // the same.
    auto master = s.vault->get_master_key();
    // Made while the state is still whole: the server URL is read here, and the state is moved
    // into the parts further down. The group key is likewise used for the restore key file before
    // it is moved.
    const DeviceApiClient client = sync_http_client(state.server_url, credentials);
    if (master) {
        if (s.git) {
            if (auto w = write_vault_restore_key(folder, *master, group_key, *s.git); !w)
                base::log::warn(kSyncTarget, "[sync] restore key not written to the vault: {}", w.error().to_string());
        }
    }
    EngineParts parts = account_engine_parts(folder, std::move(group_key), client, std::move(state));
    parts.git = s.git;
    // The engine asks the vault's key cell each time, so it sees keys that went after it was
    // built. An access that yields no value counts as no keys.
    parts.keys_present = [cell = s.vault->group_key] {
        return cell->with([](const std::optional<base::SecretBytes>& k) { return k.has_value(); }).value_or(false);
    };
    if (s.search || s.events) {
        // The pull rewrote pages underneath the index and the open editor: the index is rebuilt
        // whole rather than guessed at, then the window reads again what it shows.
        parts.pages_changed = [search = s.search, events = s.events](const fs::path& vault) {
            // The index comes before the event, so a window that searches on hearing it meets the
            // rebuilt index. A failed rebuild is logged and the event still goes out.
            if (search)
                if (auto r = search::rebuild_search_index(vault, *search); !r)
                    base::log::warn(kSyncTarget, "[sync] the index did not follow the pulled pages: {}",
                                    r.error().to_string());
            if (events) events->emit("pages-changed", "null");
        };
    }
    auto engine = std::make_shared<SyncEngine>(std::move(parts));
    if (master) {
        // Publishing goes through the finished engine, and a failure leaves that engine usable.
        // After a password change notify_password_changed publishes again once the account's copy
        // is replaced.
        if (auto p = engine->publish_restore_key(client, *master); !p)
            base::log::warn(kSyncTarget, "[sync] restore key not sent to the server: {}", p.error().to_string());
    }
    return engine;
}

std::expected<EngineRef, SyncError> build_from_sync_json(const EngineServices& s) {
    auto folder = sync_vault_folder(*s.vault);
    NUVREL_CHECK(folder);
    // Asked before sync.json is read, so a vault without its group key reports that it needs a
    // password unlock even when sync was not set up.
    auto group_key = s.vault->get_group_key();
    if (!group_key) return std::unexpected(SyncError::needs_password_unlock());
    auto state = sync::read_sync_state(*folder);
    NUVREL_CHECK(state);
    if (!*state) return std::unexpected(SyncError::not_configured());
    auto token = vault_account_token(*s.vault, *folder);
    NUVREL_CHECK(token);
    // Without the token no request can be made: only a password unlock brings it back.
    if (!*token) return std::unexpected(SyncError::needs_password_unlock());
    auto credentials = ensure_device_identity((*token)->view(), (*state)->device_id, (*state)->server_url, *folder);
    NUVREL_CHECK(credentials);
    if ((*state)->backend != kHosted)
        return std::unexpected(SyncError::other("unsupported sync backend: " + (*state)->backend));
    // The outer dereference opens the expected, the inner one the optional. Both the state and the
    // group key are given away here, so nothing may read them afterwards.
    return build_engine(s, *folder, std::move(**state), *credentials, std::move(*group_key));
}

}  // namespace

std::expected<fs::path, SyncError> sync_vault_folder(VaultState& vault) {
    auto g = vault.vault_path.lock();
    if (!g) return std::unexpected(SyncError::other("lock poisoned"));
    // One dereference reaches the guard, two the optional, three the path. The path is copied out
    // under the guard, so callers work on it without holding the vault's lock.
    if (!**g) return std::unexpected(SyncError::not_configured());
    return ***g;
}

std::expected<std::optional<base::SecretString>, SyncError> vault_account_token(VaultState& vault,
                                                                                const fs::path& folder) {
    auto key = vault.get_master_key();
    if (!key) return std::unexpected(SyncError::needs_password_unlock());
    return read_sync_account_token(folder, *key);
}

std::expected<RegistrationBasis, SyncError> registration_basis(VaultState& vault, bool need_vault_id) {
    auto folder = sync_vault_folder(vault);
    NUVREL_CHECK(folder);
    auto config = read_config_json(*folder);
    NUVREL_CHECK(config);
    auto vault_id = string_member(*config, "vault_id");
    // When the id is not required, a missing one passes through as none and the caller has to deal
    // with it.
    if (need_vault_id && !vault_id) return std::unexpected(SyncError::other("vault_id not set in config"));
    auto token = vault_account_token(vault, *folder);
    NUVREL_CHECK(token);
    if (!*token) return std::unexpected(SyncError::other("account_token not set in config"));
    return RegistrationBasis{std::move(*folder), std::move(vault_id), std::move(**token)};
}

// Hands out shared ownership, so the engine outlives its removal from the slot while a caller uses
// it. Such a caller may therefore be holding a retired engine.
EngineRef held_engine(EngineSlot& slots) {
    std::lock_guard g(slots.engine_mutex);
    return slots.engine;
}

// A check that finds the wrong vault supplies both ids itself. One that fails for another reason,
// such as an unreachable server, says nothing about identity, so the last mismatch seen stays on
// show. A check that succeeds clears it.
std::optional<VaultMismatch> current_vault_mismatch(SyncEngine& engine) {
    auto id = engine.check_vault_identity();
    if (!id && id.error().kind == SyncError::Kind::WrongVault)
        return VaultMismatch{id.error().text, id.error().server_vault};
    if (!id) return engine.vault_mismatch();
    return std::nullopt;
}

std::expected<void, SyncError> disable_sync(const EngineServices& s) {
    // Comes first, so the engine is retired even if a later step fails, and a build under way is
    // refused by the raised count.
    retire_sync_engine(*s.slots);
    auto folder = sync_vault_folder(*s.vault);
    NUVREL_CHECK(folder);
    // The device id that names the keychain entry is in sync.json, so it must be read before the
    // file is removed. An unreadable state skips the keychain step and the removal still goes on.
    if (auto state = sync::read_sync_state(*folder); state && *state) {
        const std::string entry = std::string(vault::kDeviceKeyEntryPrefix) + (*state)->device_id;
        if (auto d = vault::delete_keychain_entry(entry); !d)
            base::log::warn(kSyncTarget, "[sync] device key not removed from the keychain: {}", d.error().to_string());
    }
    std::error_code ec;
    // Removing a file that does not exist is no error, so switching sync off twice succeeds.
    fs::remove(sync::sync_state_path(*folder), ec);
    if (ec) return std::unexpected(SyncError::io(base::IoError::from_error_code(ec)));
    return {};
}

bool auto_sync_running(EngineSlot& slots) {
    // held_engine has released engine_mutex by the time the other mutex is taken, which keeps the
    // two from nesting.
    if (!held_engine(slots)) return false;
    std::lock_guard g(slots.auto_sync_mutex);
    return slots.auto_sync_task && !slots.auto_sync_task->finished();
}

void retire_sync_engine(EngineSlot& slots) {
    // Counted before either slot is touched, and even when both are empty: a build may be under
    // way with nothing installed yet, and install_engine recognises the retirement by this number.
    ++slots.retirements;
    {
        std::lock_guard g(slots.auto_sync_mutex);
        if (slots.auto_sync_task) slots.auto_sync_task->cancel();
        slots.auto_sync_task.reset();
    }
    EngineRef engine;
    {
        std::lock_guard g(slots.engine_mutex);
        // The slot is emptied under the lock and the engine retired outside it, so other callers
        // find an empty slot without waiting for the retirement.
        engine = std::exchange(slots.engine, nullptr);
    }
    if (engine) engine->retire();
}

void retire_engine_of_other_vault(EngineSlot& slots, const fs::path& vault) {
    bool other = false;
    {
        std::lock_guard g(slots.engine_mutex);
        // Paths compare by their spelling, without a look at the disk. The lock must be gone
        // before retire_sync_engine runs, as that takes the same non-recursive mutex.
        other = slots.engine && slots.engine->vault_path() != vault;
    }
    if (other) retire_sync_engine(slots);
}

void close_sync_engine(EngineSlot& slots) {
    {
        std::lock_guard g(slots.auto_sync_mutex);
        // Set before retiring: an install that takes auto_sync_mutex later starts no task, and one
        // that took it earlier left its task in the slot, where the retirement cancels it.
        slots.closing = true;
    }
    retire_sync_engine(slots);
}

std::expected<EngineRef, SyncError> ensure_engine(const EngineServices& s) {
    // The exchange consumes the request, so of several callers arriving together one retires the
    // old engine for it.
    if (s.slots->rebuild_requested.exchange(false)) retire_sync_engine(*s.slots);
    {
        std::lock_guard g(s.slots->engine_mutex);
        if (s.slots->engine) return s.slots->engine;
    }
    std::lock_guard build(s.slots->build_mutex);
    {
        // Looked at again because another caller may have finished a build while this one waited
        // for build_mutex.
        std::lock_guard g(s.slots->engine_mutex);
        if (s.slots->engine) return s.slots->engine;
    }
    // Must be read before the keys and sync.json are: a lock that falls in the middle of the build
    // then changes the count and the result is refused.
    const std::uint64_t built_at = s.slots->retirements.load();
    auto engine = build_from_sync_json(s);
    if (!engine) return engine;
    NUVREL_CHECK(install_engine(*s.slots, *engine, s.runtime, built_at));
    base::log::info(kSyncTarget, "[sync] engine initialized lazily from sync.json");
    return engine;
}

std::expected<EngineRef, SyncError> start_engine(const EngineServices& s, const fs::path& folder,
                                                 sync::SyncStateV2 state, const vault::DeviceCredentials& credentials,
                                                 std::uint64_t built_at) {
    // The group key is taken from the vault at this moment, not from the caller, so a vault locked
    // during the setup ends here with a request for a password unlock.
    auto group_key = s.vault->get_group_key();
    if (!group_key) return std::unexpected(SyncError::needs_password_unlock());
    auto engine = build_engine(s, folder, std::move(state), credentials, std::move(*group_key));
    NUVREL_CHECK(install_engine(*s.slots, engine, s.runtime, built_at));
    return engine;
}

std::expected<void, SyncError> start_registered_engine(const EngineServices& s, const fs::path& folder,
                                                       sync::SyncStateV2 state,
                                                       const vault::DeviceCredentials& credentials,
                                                       std::string_view log_line, std::uint64_t built_at) {
    // Written while the state is still whole, since the next step moves it away. If the write
    // fails, no engine is started.
    if (auto w = sync::write_sync_state(folder, state); !w) return w;
    NUVREL_CHECK(start_engine(s, folder, std::move(state), credentials, built_at));
    base::log::info(kSyncTarget, "{}", log_line);
    return {};
}

std::expected<void, SyncError> notify_password_changed(const EngineServices& s,
                                                       std::span<const std::uint8_t> previous_group_key) {
    auto folder = sync_vault_folder(*s.vault);
    NUVREL_CHECK(folder);
    auto state = sync::read_sync_state(*folder);
    NUVREL_CHECK(state);
    if (!*state) return {};
    // The engine in the slot was built with the old group key. The request makes ensure_engine
    // retire it and build one with the key the vault holds now.
    s.slots->rebuild_requested.store(true);
    auto engine = ensure_engine(s);
    NUVREL_CHECK(engine);
    // Has to succeed before anything is announced: other devices told earlier would meet a copy
    // still sealed under the previous key.
    NUVREL_CHECK((*engine)->rekey_snapshot(previous_group_key, [](const SyncProgress&) {}));
    auto token = vault_account_token(*s.vault, *folder);
    NUVREL_CHECK(token);
    if (!*token) return std::unexpected(SyncError::other("account_token not set in config"));
    auto credentials = vault::read_device_key((*token)->view(), (*state)->device_id);
    if (!credentials) return std::unexpected(SyncError::other(credentials.error().message));
    // Building the engine could not publish it: the account's copy was still under the old key.
    publish_restore_key_after_replacement(*s.vault, **engine);
    return send_password_changed(sync_http_client((*state)->server_url, *credentials));
}

// The account's copy is now under this engine's key, so its restore key may follow (one a
// copy under another key held back is published now).
void publish_restore_key_after_replacement(VaultState& vault, SyncEngine& engine) {
    // Best effort: without a master key or a device client it returns quietly, and a failed
    // publication is logged, so the password change goes on.
    auto master = vault.get_master_key();
    if (!master) return;
    auto client = open_vault_device_client(vault);
    if (!client) return;
    if (auto p = engine.publish_restore_key(*client, *master); !p)
        base::log::warn(kSyncTarget, "[sync] restore key not sent to the server: {}", p.error().to_string());
}

}  // namespace nuvrel::hosted
