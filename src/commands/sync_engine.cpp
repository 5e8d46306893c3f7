// The hosted sync commands: setup and verification, status, usage, merge notices, pull, push,
// force push and disable; argument and state reading around the hosted module's engine.
#include "commands/sync_engine.hpp"

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/log_targets.hpp"
#include "commands/register.hpp"
#include "history/git_state.hpp"
#include "hosted/auto_sync.hpp"
#include "hosted/device_calls.hpp"
#include "hosted/devices.hpp"
#include "hosted/engine.hpp"
#include "hosted/restore.hpp"
#include "hosted/restore_keys.hpp"
#include "hosted/vault_store.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "sync/sync_state.hpp"
#include "vault/keychain_entries.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using sync::SyncError;
using EngineRef = std::shared_ptr<hosted::SyncEngine>;

namespace {

constexpr std::string_view kHosted = "hosted";

std::span<const std::uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class T>
Outcome sync_failure(const std::expected<T, SyncError>& r) {
    return std::unexpected(r.error().to_string());
}

Outcome sync_failure(const SyncError& e) {
    return std::unexpected(e.to_string());
}

std::expected<fs::path, SyncError> vault_folder(VaultState& vault) {
    auto g = vault.vault_path.lock();
    if (!g) return std::unexpected(SyncError::other("lock poisoned"));
    if (!**g) return std::unexpected(SyncError::not_configured());
    return ***g;
}

// The sealed account token; none when the vault holds none. Reading it needs the master key.
std::expected<std::optional<base::SecretString>, SyncError> account_token(VaultState& vault, const fs::path& folder) {
    auto key = vault.get_master_key();
    if (!key) return std::unexpected(SyncError::needs_password_unlock());
    return hosted::read_sync_account_token(folder, *key);
}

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

std::optional<std::string> string_member(const nlohmann::json& doc, const char* key) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string device_entry(std::string_view device_id) {
    return std::string(vault::kDeviceKeyEntryPrefix) + std::string(device_id);
}

// Puts the engine in the slot (one there before is retired) and gives it a task of its own.
// An engine built while a retirement happened (a lock, a disable) is retired at once instead:
// nothing built from keys or a sync.json that are gone may run.
std::expected<void, SyncError> install_engine(SyncV2Managed& slots, const EngineRef& engine, base::Runtime* runtime,
                                              std::uint64_t built_at) {
    EngineRef replaced;
    {
        std::lock_guard g(slots.engine_mutex);
        if (slots.retirements.load() != built_at) {
            engine->retire();
            return std::unexpected(SyncError::not_configured());
        }
        replaced = std::exchange(slots.engine, engine);
    }
    if (replaced && replaced != engine) replaced->retire();
    std::lock_guard g(slots.auto_sync_mutex);
    if (slots.auto_sync_task) slots.auto_sync_task->cancel();
    slots.auto_sync_task.reset();
    if (slots.closing || !runtime) return {};
    slots.auto_sync_task = hosted::start_auto_sync(*runtime, engine, slots.auto_sync_interval);
    return {};
}

// A new engine on the vault's state and credentials, with the restore keys looked after.
EngineRef build_engine(const EngineServices& s, const fs::path& folder, sync::SyncStateV2 state,
                       const vault::DeviceCredentials& credentials, base::SecretBytes group_key) {
    auto master = s.vault->get_master_key();
    const hosted::DeviceApiClient client = hosted::sync_http_client(state.server_url, credentials);
    if (master) {
        if (s.git) {
            if (auto w = hosted::write_vault_restore_key(folder, *master, group_key, *s.git); !w)
                base::log::warn(kSyncTarget, "[sync] restore key not written to the vault: {}", w.error().to_string());
        }
    }
    hosted::EngineParts parts = hosted::account_engine_parts(folder, std::move(group_key), client, std::move(state));
    parts.git = s.git;
    parts.keys_present = [cell = s.vault->group_key] {
        return cell->with([](const std::optional<base::SecretBytes>& k) { return k.has_value(); }).value_or(false);
    };
    if (SearchState* search = s.search) {
        // The pull rewrote pages underneath the index: rebuilt whole rather than guessed at.
        parts.pages_changed = [search](const fs::path& vault) {
            if (auto r = search::rebuild_search_index(vault, *search); !r)
                base::log::warn(kSyncTarget, "[sync] the index did not follow the pulled pages: {}",
                                r.error().to_string());
        };
    }
    auto engine = std::make_shared<hosted::SyncEngine>(std::move(parts));
    if (master) {
        if (auto p = engine->publish_restore_key(client, *master); !p)
            base::log::warn(kSyncTarget, "[sync] restore key not sent to the server: {}", p.error().to_string());
    }
    return engine;
}

std::expected<EngineRef, SyncError> build_from_sync_json(const EngineServices& s) {
    auto folder = vault_folder(*s.vault);
    NUVREL_CHECK(folder);
    auto group_key = s.vault->get_group_key();
    if (!group_key) return std::unexpected(SyncError::needs_password_unlock());
    auto state = sync::read_sync_state(*folder);
    NUVREL_CHECK(state);
    if (!*state) return std::unexpected(SyncError::not_configured());
    auto token = account_token(*s.vault, *folder);
    NUVREL_CHECK(token);
    // Without the token no request can be made: only a password unlock brings it back.
    if (!*token) return std::unexpected(SyncError::needs_password_unlock());
    auto credentials =
        hosted::ensure_device_identity((*token)->view(), (*state)->device_id, (*state)->server_url, *folder);
    NUVREL_CHECK(credentials);
    if ((*state)->backend != kHosted)
        return std::unexpected(SyncError::other("unsupported sync backend: " + (*state)->backend));
    return build_engine(s, *folder, std::move(**state), *credentials, std::move(*group_key));
}

}  // namespace

void retire_sync_engine(SyncV2Managed& slots) {
    ++slots.retirements;
    {
        std::lock_guard g(slots.auto_sync_mutex);
        if (slots.auto_sync_task) slots.auto_sync_task->cancel();
        slots.auto_sync_task.reset();
    }
    EngineRef engine;
    {
        std::lock_guard g(slots.engine_mutex);
        engine = std::exchange(slots.engine, nullptr);
    }
    if (engine) engine->retire();
}

void retire_engine_of_other_vault(SyncV2Managed& slots, const fs::path& vault) {
    bool other = false;
    {
        std::lock_guard g(slots.engine_mutex);
        other = slots.engine && slots.engine->vault_path() != vault;
    }
    if (other) retire_sync_engine(slots);
}

void close_sync_engine(SyncV2Managed& slots) {
    {
        std::lock_guard g(slots.auto_sync_mutex);
        slots.closing = true;
    }
    retire_sync_engine(slots);
}

std::expected<EngineRef, SyncError> ensure_engine(const EngineServices& s) {
    if (s.slots->rebuild_requested.exchange(false)) retire_sync_engine(*s.slots);
    {
        std::lock_guard g(s.slots->engine_mutex);
        if (s.slots->engine) return s.slots->engine;
    }
    std::lock_guard build(s.slots->build_mutex);
    {
        std::lock_guard g(s.slots->engine_mutex);
        if (s.slots->engine) return s.slots->engine;
    }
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
    auto group_key = s.vault->get_group_key();
    if (!group_key) return std::unexpected(SyncError::needs_password_unlock());
    auto engine = build_engine(s, folder, std::move(state), credentials, std::move(*group_key));
    NUVREL_CHECK(install_engine(*s.slots, engine, s.runtime, built_at));
    return engine;
}

std::expected<void, SyncError> notify_password_changed(const EngineServices& s,
                                                       std::span<const std::uint8_t> previous_group_key) {
    auto folder = vault_folder(*s.vault);
    NUVREL_CHECK(folder);
    auto state = sync::read_sync_state(*folder);
    NUVREL_CHECK(state);
    if (!*state) return {};
    s.slots->rebuild_requested.store(true);
    auto engine = ensure_engine(s);
    NUVREL_CHECK(engine);
    NUVREL_CHECK((*engine)->rekey_snapshot(previous_group_key, [](const hosted::SyncProgress&) {}));
    auto token = account_token(*s.vault, *folder);
    NUVREL_CHECK(token);
    if (!*token) return std::unexpected(SyncError::other("account_token not set in config"));
    auto credentials = vault::read_device_key((*token)->view(), (*state)->device_id);
    if (!credentials) return std::unexpected(SyncError::other(credentials.error().message));
    // Building the engine could not publish it: the account's copy was still under the old key.
    publish_restore_key_after_replacement(*s.vault, **engine);
    return hosted::send_password_changed(hosted::sync_http_client((*state)->server_url, *credentials));
}

namespace {

// The states every engine command reaches besides its own two.
std::expected<EngineServices, std::string> engine_services(Call& c, std::shared_ptr<SyncV2Managed>& slots,
                                                           std::shared_ptr<VaultState>& vault) {
    auto sv = c.state<SyncV2Managed>("syncV2");
    NUVREL_CHECK(sv);
    auto v = c.state<VaultState>("vaultState");
    NUVREL_CHECK(v);
    slots = *sv;
    vault = *v;
    EngineServices s;
    s.vault = vault.get();
    s.slots = slots.get();
    // Registered for the life of the process, like the two above.
    if (auto git = c.registry().try_state<GitState>()) s.git = git.get();
    if (auto search = c.registry().try_state<SearchState>()) s.search = search.get();
    if (auto rt = c.runtime()) s.runtime = rt.get();
    return s;
}

}  // namespace

// The account's copy is now under this engine's key, so its restore key may follow (one a
// copy under another key held back is published now).
void publish_restore_key_after_replacement(VaultState& vault, hosted::SyncEngine& engine) {
    auto master = vault.get_master_key();
    if (!master) return;
    auto client = hosted::open_vault_device_client(vault);
    if (!client) return;
    if (auto p = engine.publish_restore_key(*client, *master); !p)
        base::log::warn(kSyncTarget, "[sync] restore key not sent to the server: {}", p.error().to_string());
}

void emit_vault_identity_progress(base::EventSink& events, std::string_view stage, std::optional<std::uint64_t> bytes) {
    ordered_json o = ordered_json::object();
    o["stage"] = stage;
    o["bytes"] = bytes ? ordered_json(*bytes) : ordered_json(nullptr);
    events.emit("vault-identity-progress", base::json::compact(o));
}

std::expected<EngineServices, std::string> call_engine_services(Call& c) {
    std::shared_ptr<SyncV2Managed> slots;
    std::shared_ptr<VaultState> vault;
    return engine_services(c, slots, vault);
}

namespace {

#define NUVREL_ENGINE_SERVICES(s)             \
    std::shared_ptr<SyncV2Managed> s##_slots; \
    std::shared_ptr<VaultState> s##_vault;    \
    NUVREL_TRY(s, engine_services(c, s##_slots, s##_vault))

std::string notices_json(const std::vector<sync::MergeNotice>& list) {
    return base::json::compact(sync::merge_notices_json(list));
}

std::string pull_json(const hosted::PullResult& r) {
    ordered_json o = ordered_json::object();
    o["versions_applied"] = r.versions_applied;
    o["commits_applied"] = r.commits_applied;
    o["conflicts"] = r.messages;
    o["resolved"] = sync::resolved_conflicts_json(r.conflicts, sync::LossField::AfterTitle);
    return base::json::compact(o);
}

std::string push_json(const hosted::PushResult& r) {
    ordered_json o = ordered_json::object();
    o["version"] = r.version;
    o["bundle_type"] = r.bundle_type;
    o["bytes_uploaded"] = r.bytes_uploaded;
    return base::json::compact(o);
}

sync::SyncStateV2 new_state(std::string backend, std::string group_id, std::string device_id, std::string server_url,
                            std::optional<std::string> vault_id) {
    sync::SyncStateV2 st;
    st.backend = std::move(backend);
    st.group_id = std::move(group_id);
    st.device_id = std::move(device_id);
    st.server_url = std::move(server_url);
    st.vault_id = std::move(vault_id);
    return st;
}

bool slot_holds_engine(SyncV2Managed& slots) {
    std::lock_guard g(slots.engine_mutex);
    return slots.engine != nullptr;
}

// Setup and verify end alike: the state written, the engine built on it and started.
std::expected<void, SyncError> start_after_registration(const EngineServices& s, const fs::path& folder,
                                                        sync::SyncStateV2 state,
                                                        const vault::DeviceCredentials& credentials,
                                                        std::string_view log_line, std::uint64_t built_at) {
    if (auto w = sync::write_sync_state(folder, state); !w) return w;
    NUVREL_CHECK(start_engine(s, folder, std::move(state), credentials, built_at));
    base::log::info(kSyncTarget, "{}", log_line);
    return {};
}

// Neither command starts anything but the hosted engine.
std::expected<void, SyncError> hosted_only(std::string_view backend) {
    if (backend != kHosted) return std::unexpected(SyncError::unsupported_backend(std::string(backend)));
    return {};
}

}  // namespace

void register_sync_engine_commands(Bindings& b) {
    b.bind("sync_v2_status", [](Call& c) -> Outcome {
        NUVREL_ENGINE_SERVICES(s);
        auto folder = vault_folder(*s.vault);
        if (!folder) return sync_failure(folder);
        auto state = sync::read_sync_state(*folder);
        if (!state) return sync_failure(state);
        ordered_json o = ordered_json::object();
        if (!*state) {
            o["configured"] = false;
            o["engine_active"] = false;
            return base::json::compact(o);
        }
        auto engine = ensure_engine(s);
        if (!engine) base::log::debug(kSyncTarget, "[sync] engine lazy init skipped: {}", engine.error().to_string());
        EngineRef held;
        {
            std::lock_guard g(s.slots->engine_mutex);
            held = s.slots->engine;
        }
        ordered_json mismatch = nullptr;
        if (held) {
            auto id = held->check_vault_identity();
            std::optional<hosted::VaultMismatch> m;
            if (!id && id.error().kind == SyncError::Kind::WrongVault)
                m = hosted::VaultMismatch{id.error().text, id.error().server_vault};
            else if (!id)
                m = held->vault_mismatch();
            if (m) {
                mismatch = ordered_json::object();
                mismatch["local"] = m->local;
                mismatch["remote"] = m->remote;
            }
        }
        const auto& st = **state;
        std::uint64_t pending = 0;
        for (const auto& n : st.merge_notices)
            if (!n.dismissed) ++pending;
        o["configured"] = true;
        o["engine_active"] = engine.has_value() || held != nullptr;
        o["vault_mismatch"] = std::move(mismatch);
        o["backend"] = st.backend;
        o["group_id"] = st.group_id;
        o["device_id"] = st.device_id;
        o["last_synced_version"] = st.last_synced_version;
        o["server_url"] = st.server_url;
        o["merge_notices_pending"] = pending;
        return base::json::compact(o);
    });

    b.bind("sync_v2_usage", [](Call& c) -> Outcome {
        NUVREL_ENGINE_SERVICES(s);
        auto engine = ensure_engine(s);
        if (!engine) return sync_failure(engine);
        auto usage = (*engine)->usage();
        if (!usage) return sync_failure(usage);
        ordered_json o = ordered_json::object();
        o["used_bytes"] = usage->used_bytes;
        o["quota_bytes"] = usage->quota_bytes;
        return base::json::compact(o);
    });

    b.bind("sync_v2_merge_notices", [](Call& c) -> Outcome {
        NUVREL_ENGINE_SERVICES(s);
        if (auto engine = ensure_engine(s)) return notices_json((*engine)->merge_notices());
        auto folder = vault_folder(*s.vault);
        if (!folder) return sync_failure(folder);
        auto state = sync::read_sync_state(*folder);
        if (!state) return sync_failure(state);
        return notices_json(*state ? (*state)->merge_notices : std::vector<sync::MergeNotice>{});
    });

    b.bind("sync_v2_dismiss_merge_notices", [](Call& c) -> Outcome {
        NUVREL_ENGINE_SERVICES(s);
        auto engine = ensure_engine(s);
        if (!engine) return sync_failure(engine);
        if (auto r = (*engine)->dismiss_merge_notices(); !r) return sync_failure(r);
        return std::string("null");
    });

    b.bind("sync_v2_disable", [](Call& c) -> Outcome {
        NUVREL_ENGINE_SERVICES(s);
        retire_sync_engine(*s.slots);
        auto folder = vault_folder(*s.vault);
        if (!folder) return sync_failure(folder);
        if (auto state = sync::read_sync_state(*folder); state && *state) {
            if (auto d = vault::delete_keychain_entry(device_entry((*state)->device_id)); !d)
                base::log::warn(kSyncTarget, "[sync] device key not removed from the keychain: {}",
                                d.error().to_string());
        }
        const fs::path file = sync::sync_state_path(*folder);
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) return sync_failure(SyncError::io(base::IoError::from_error_code(ec)));
        return std::string("null");
    });

    b.bind("sync_v2_pull", [](Call& c) -> Outcome {
        NUVREL_ENGINE_SERVICES(s);
        auto engine = ensure_engine(s);
        if (!engine) return sync_failure(engine);
        auto r = (*engine)->pull();
        if (!r) return sync_failure(r);
        return pull_json(*r);
    });

    b.bind("sync_v2_push", [](Call& c) -> Outcome {
        NUVREL_ENGINE_SERVICES(s);
        auto engine = ensure_engine(s);
        if (!engine) return sync_failure(engine);
        auto r = (*engine)->cycle();
        if (!r) return sync_failure(r);
        return push_json(*r);
    });

    b.bind("sync_v2_force_push", [](Call& c) -> Outcome {
        NUVREL_ENGINE_SERVICES(s);
        auto engine = ensure_engine(s);
        if (!engine) return sync_failure(engine);
        base::EventSink& events = c.events();
        auto r = (*engine)->force_push_snapshot(
            [&events](const hosted::SyncProgress& p) { emit_vault_identity_progress(events, p.stage, p.bytes); });
        if (!r) return sync_failure(r);
        publish_restore_key_after_replacement(*s.vault, **engine);
        return push_json(*r);
    });

    b.bind("sync_v2_setup", [](Call& c) -> Outcome {
        NUVREL_TRY(backend, c.arg<std::string>("backend"));
        NUVREL_TRY(server_url, c.arg<std::string>("serverUrl"));
        NUVREL_ENGINE_SERVICES(s);
        const std::uint64_t built_at = s.slots->retirements.load();
        if (slot_holds_engine(*s.slots))
            return sync_failure(SyncError::other("sync v2 already configured \u2014 disable first"));
        if (auto h = hosted_only(backend); !h) return sync_failure(h);
        auto folder = vault_folder(*s.vault);
        if (!folder) return sync_failure(folder);
        auto config = read_config_json(*folder);
        if (!config) return sync_failure(config);
        auto vault_id = string_member(*config, "vault_id");
        if (!vault_id) return sync_failure(SyncError::other("vault_id not set in config"));
        auto token = account_token(*s.vault, *folder);
        if (!token) return sync_failure(token);
        if (!*token) return sync_failure(SyncError::other("account_token not set in config"));

        const std::string device_id = hosted::random_hex_id();
        const std::string name = hosted::local_device_name();
        auto key = vault::ensure_device_key((*token)->view(), device_id);
        if (!key) return std::unexpected(key.error().message);
        const auto client = hosted::sync_http_client(server_url, key->credentials);
        auto reg = hosted::sync_register_device(client, name, hosted::kPlatform, *vault_id, key->public_key_b64);
        if (!reg) {
            (void)vault::delete_keychain_entry(device_entry(device_id));
            return sync_failure(reg);
        }
        if (const auto* pending = std::get_if<hosted::RegisterPendingResponse>(&*reg)) {
            ordered_json o = ordered_json::object();
            o["status"] = "otp_required";
            o["pending_device_id"] = pending->pending_device_id;
            o["email_hint"] = pending->email_hint;
            o["device_id"] = device_id;
            o["backend"] = backend;
            o["server_url"] = server_url;
            return base::json::compact(o);
        }
        const auto& registered = std::get<hosted::RegisterResponse>(*reg);
        auto started = start_after_registration(
            s, *folder, new_state(backend, registered.group_id, device_id, server_url, vault_id), key->credentials,
            "[sync] engine initialized after re-registration", built_at);
        if (!started) return sync_failure(started);
        ordered_json o = ordered_json::object();
        o["status"] = "registered";
        o["group_id"] = registered.group_id;
        o["device_id"] = device_id;
        o["current_version"] = registered.current_version;
        return base::json::compact(o);
    });

    b.bind("sync_v2_verify", [](Call& c) -> Outcome {
        NUVREL_TRY(pending_id, c.arg<std::string>("pendingDeviceId"));
        NUVREL_TRY(code, c.secret_arg("code"));
        NUVREL_TRY(device_id, c.arg<std::string>("deviceId"));
        NUVREL_TRY(backend, c.arg<std::string>("backend"));
        NUVREL_TRY(server_url, c.arg<std::string>("serverUrl"));
        NUVREL_ENGINE_SERVICES(s);
        const std::uint64_t built_at = s.slots->retirements.load();
        if (slot_holds_engine(*s.slots)) return sync_failure(SyncError::other("sync v2 already configured"));
        if (auto h = hosted_only(backend); !h) return sync_failure(h);
        auto folder = vault_folder(*s.vault);
        if (!folder) return sync_failure(folder);
        auto config = read_config_json(*folder);
        if (!config) return sync_failure(config);
        auto token = account_token(*s.vault, *folder);
        if (!token) return sync_failure(token);
        if (!*token) return sync_failure(SyncError::other("account_token not set in config"));

        auto held = vault::read_device_key((*token)->view(), device_id);
        if (!held) return std::unexpected(held.error().message);
        vault::DeviceCredentials credentials = *held;
        if (!credentials->device_key) {
            auto fresh = vault::ensure_device_key((*token)->view(), device_id);
            if (!fresh) return std::unexpected(fresh.error().message);
            credentials = fresh->credentials;
        }
        auto public_key = vault::parse_device_key(*credentials);
        if (!public_key) return std::unexpected(public_key.error().message);

        ordered_json body = ordered_json::object();
        body["pending_device_id"] = pending_id;
        body["code"] = std::string(code.view());
        body["signing_key"] = *public_key ? ordered_json(**public_key) : ordered_json(nullptr);
        base::SecretString text(base::json::compact(body));
        const auto client = hosted::sync_http_client(server_url, credentials);
        auto reply = hosted::send_signed(client, {.method = "POST",
                                                  .path = "/api/v2/devices/verify",
                                                  .body = text_bytes(text.view()),
                                                  .content_type = "application/json",
                                                  .signing = hosted::Signing::Hmac});
        if (!reply) return sync_failure(reply);
        if (!hosted::is_success(reply->status))
            return sync_failure(hosted::device_reply_error(reply->status, reply->body));
        auto registered = hosted::parse_register_response(base::as_text(reply->body));
        if (!registered) return sync_failure(SyncError::other("verify parse error: error decoding response body"));

        auto started = start_after_registration(
            s, *folder,
            new_state(backend, registered->group_id, device_id, server_url, string_member(*config, "vault_id")),
            credentials, "[sync] engine initialized after OTP verification", built_at);
        if (!started) return sync_failure(started);
        ordered_json o = ordered_json::object();
        o["group_id"] = registered->group_id;
        o["device_id"] = device_id;
        o["current_version"] = registered->current_version;
        return base::json::compact(o);
    });
}

}  // namespace nuvrel::commands
