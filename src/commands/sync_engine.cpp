// The hosted sync commands: setup and verification, status, usage, merge notices, pull, push,
// force push and disable; argument reading and reply shaping around the hosted engine slot.
#include "commands/sync_engine.hpp"

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/log_targets.hpp"
#include "commands/register.hpp"
#include "history/git_state.hpp"
#include "hosted/device_calls.hpp"
#include "hosted/devices.hpp"
#include "hosted/engine.hpp"
#include "search/search_state.hpp"
#include "sync/sync_state.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using sync::SyncError;
using EngineRef = std::shared_ptr<hosted::SyncEngine>;

namespace {

// Runs the hosted sync commands on one engine that is kept in a shared slot. Handlers first
// collect an EngineServices bundle; those that need the engine then call ensure_engine, which
// gives one or an error, and shape the result into JSON. Setup and verify are the way in: setup
// registers the device and either starts the engine or answers that a code is needed, and verify
// finishes that second case. Both refuse to run while an engine is held.
constexpr std::string_view kHosted = "hosted";

// Takes any failed result, whatever its value type, so handlers can pass it straight on. The
// result must hold an error, since reading error() from a successful one is undefined.
template <class T>
Outcome sync_failure(const std::expected<T, SyncError>& r) {
    return std::unexpected(r.error().to_string());
}

// For errors made on the spot, or already taken out of their result.
Outcome sync_failure(const SyncError& e) {
    return std::unexpected(e.to_string());
}

// The states every engine command reaches besides its own two.
std::expected<hosted::EngineServices, std::string> engine_services(Call& c, std::shared_ptr<SyncV2Managed>& slots,
                                                                   std::shared_ptr<VaultState>& vault) {
    // The engine slot and the vault are required, and a missing one ends the call. The git state,
    // search state and runtime below are optional: when one is absent, its member keeps its
    // default.
    auto sv = c.state<SyncV2Managed>("syncV2");
    NUVREL_CHECK(sv);
    auto v = c.state<VaultState>("vaultState");
    NUVREL_CHECK(v);
    // EngineServices holds plain pointers, so the shared owners are handed back through the two
    // reference parameters, and the caller can keep them for as long as it uses the bundle.
    slots = *sv;
    vault = *v;
    hosted::EngineServices s;
    s.vault = vault.get();
    s.slots = slots.get();
    // Registered for the life of the process, like the two above.
    if (auto git = c.registry().try_state<GitState>()) s.git = git.get();
    if (auto search = c.registry().try_state<SearchState>()) s.search = search.get();
    if (auto rt = c.runtime()) s.runtime = rt.get();
    s.events = &c.events();
    return s;
}

// Expands to three declarations and an early return, so it belongs in the body of a handler that
// has c in scope. With s as its argument it declares s, s_slots and s_vault; the last two keep the
// slot and the vault alive until the handler ends.
#define NUVREL_ENGINE_SERVICES(s)             \
    std::shared_ptr<SyncV2Managed> s##_slots; \
    std::shared_ptr<VaultState> s##_vault;    \
    NUVREL_TRY(s, engine_services(c, s##_slots, s##_vault))

std::string notices_json(const std::vector<sync::MergeNotice>& list) {
    return base::json::compact(sync::merge_notices_json(list));
}

// The reply keys do not follow the member names: "conflicts" carries the message texts, while
// "resolved" carries the records from r.conflicts.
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

// Fields not set here, such as the last synced version and the merge notices, keep their defaults.
// The first four parameters are all strings, so swapping two of them still compiles; keep to the
// order backend, group, device, server.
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

// Neither command starts anything but the hosted engine.
std::expected<void, SyncError> hosted_only(std::string_view backend) {
    // The comparison is exact, so a different spelling or letter case is refused, and the error
    // names the backend that was given.
    if (backend != kHosted) return std::unexpected(SyncError::unsupported_backend(std::string(backend)));
    return {};
}

}  // namespace

// The "bytes" key is present in each event and is null when the stage has no count, so a listener
// can tell "no count" from zero.
void emit_vault_identity_progress(base::EventSink& events, std::string_view stage, std::optional<std::uint64_t> bytes) {
    ordered_json o = ordered_json::object();
    o["stage"] = stage;
    o["bytes"] = bytes ? ordered_json(*bytes) : ordered_json(nullptr);
    events.emit("vault-identity-progress", base::json::compact(o));
}

// The two owners end with this function, so the plain pointers in the result rely on the registry,
// which keeps its states for the life of the process.
std::expected<hosted::EngineServices, std::string> call_engine_services(Call& c) {
    std::shared_ptr<SyncV2Managed> slots;
    std::shared_ptr<VaultState> vault;
    return engine_services(c, slots, vault);
}

void register_sync_engine_commands(Bindings& b) {
    b.bind("sync_v2_status", [](Call& c) -> Outcome {
        NUVREL_ENGINE_SERVICES(s);
        auto folder = hosted::sync_vault_folder(*s.vault);
        if (!folder) return sync_failure(folder);
        auto state = sync::read_sync_state(*folder);
        if (!state) return sync_failure(state);
        ordered_json o = ordered_json::object();
        // A vault without stored sync state is a normal answer, not an error. The reply then has
        // just these two flags, and no engine is started.
        if (!*state) {
            o["configured"] = false;
            o["engine_active"] = false;
            return base::json::compact(o);
        }
        auto engine = hosted::ensure_engine(s);
        // The failure is logged and not returned, because the stored state can still be reported
        // when the engine cannot start.
        if (!engine) base::log::debug(kSyncTarget, "[sync] engine lazy init skipped: {}", engine.error().to_string());
        EngineRef held = hosted::held_engine(*s.slots);
        ordered_json mismatch = nullptr;
        // No engine may be held after a failed start, and then the mismatch stays null, the same
        // as when the engine reports none.
        if (auto m = held ? hosted::current_vault_mismatch(*held) : std::nullopt) {
            mismatch = ordered_json::object();
            mismatch["local"] = m->local;
            mismatch["remote"] = m->remote;
        }
        const auto& st = **state;
        // Counts the notices not yet dismissed: three stored notices with one dismissed give 2.
        std::uint64_t pending = 0;
        for (const auto& n : st.merge_notices)
            if (!n.dismissed) ++pending;
        o["configured"] = true;
        // This tells whether the auto-sync task runs, not whether an engine is held, so it can be
        // false while the slot holds one.
        o["engine_active"] = hosted::auto_sync_running(*s.slots);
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
        auto engine = hosted::ensure_engine(s);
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
        // The engine's own list is preferred. Without an engine the stored state is read instead,
        // so notices can still be shown and the engine's error is not reported; with no stored
        // state the list is empty.
        if (auto engine = hosted::ensure_engine(s)) return notices_json((*engine)->merge_notices());
        auto folder = hosted::sync_vault_folder(*s.vault);
        if (!folder) return sync_failure(folder);
        auto state = sync::read_sync_state(*folder);
        if (!state) return sync_failure(state);
        return notices_json(*state ? (*state)->merge_notices : std::vector<sync::MergeNotice>{});
    });

    b.bind("sync_v2_dismiss_merge_notices", [](Call& c) -> Outcome {
        NUVREL_ENGINE_SERVICES(s);
        auto engine = hosted::ensure_engine(s);
        // Unlike reading the notices, dismissing them has no fallback to the stored state, so it
        // fails when there is no engine.
        if (!engine) return sync_failure(engine);
        if (auto r = (*engine)->dismiss_merge_notices(); !r) return sync_failure(r);
        return std::string("null");
    });

    b.bind("sync_v2_disable", [](Call& c) -> Outcome {
        NUVREL_ENGINE_SERVICES(s);
        // Does not go through ensure_engine, so turning sync off does not first try to start an
        // engine.
        if (auto d = hosted::disable_sync(s); !d) return sync_failure(d);
        return std::string("null");
    });

    b.bind("sync_v2_pull", [](Call& c) -> Outcome {
        NUVREL_ENGINE_SERVICES(s);
        auto engine = hosted::ensure_engine(s);
        if (!engine) return sync_failure(engine);
        auto r = (*engine)->pull();
        if (!r) return sync_failure(r);
        return pull_json(*r);
    });

    b.bind("sync_v2_push", [](Call& c) -> Outcome {
        NUVREL_ENGINE_SERVICES(s);
        auto engine = hosted::ensure_engine(s);
        if (!engine) return sync_failure(engine);
        // A push runs the engine's whole cycle() and not a bare upload; the reply is the push
        // result that the cycle returns.
        auto r = (*engine)->cycle();
        if (!r) return sync_failure(r);
        return push_json(*r);
    });

    b.bind("sync_v2_force_push", [](Call& c) -> Outcome {
        NUVREL_ENGINE_SERVICES(s);
        auto engine = hosted::ensure_engine(s);
        if (!engine) return sync_failure(engine);
        base::EventSink& events = c.events();
        // The callback forwards progress to the event sink under the vault identity event. It
        // captures the sink by reference, and the sink comes from the call that is still being
        // handled.
        auto r = (*engine)->force_push_snapshot(
            [&events](const hosted::SyncProgress& p) { emit_vault_identity_progress(events, p.stage, p.bytes); });
        if (!r) return sync_failure(r);
        // Placed after the error check, so the key is published only once the snapshot has been
        // replaced.
        hosted::publish_restore_key_after_replacement(*s.vault, **engine);
        return push_json(*r);
    });

    b.bind("sync_v2_setup", [](Call& c) -> Outcome {
        NUVREL_TRY(backend, c.arg<std::string>("backend"));
        NUVREL_TRY(server_url, c.arg<std::string>("serverUrl"));
        // The id the account link just gave this device, when it did.
        NUVREL_TRY(linked, c.arg<std::optional<std::string>>("deviceId"));
        NUVREL_ENGINE_SERVICES(s);
        // Read before the registration calls and handed to start_registered_engine, so the engine
        // start can be compared with the retirement count from when the setup began. Read later,
        // it would already include a retirement that happened in between.
        const std::uint64_t built_at = s.slots->retirements.load();
        // Checked before anything is registered, so that a repeated setup does not register
        // another device.
        if (hosted::held_engine(*s.slots))
            return sync_failure(SyncError::other("sync v2 already configured \u2014 disable first"));
        if (auto h = hosted_only(backend); !h) return sync_failure(h);
        // The registration below dereferences r->vault_id and so relies on this call, made with
        // true, having supplied one. The verify command passes false and hands the optional on as
        // it is.
        auto r = hosted::registration_basis(*s.vault, true);
        if (!r) return sync_failure(r);
        auto device = hosted::register_new_sync_device(r->token.view(), server_url, *r->vault_id, linked);
        if (!device) return sync_failure(device);
        const std::string& device_id = device->device_id;
        // A pending registration is a successful reply, but no engine is started. The device id,
        // backend and server address are returned because sync_v2_verify takes them as arguments
        // again.
        if (const auto* pending = std::get_if<hosted::RegisterPendingResponse>(&device->registration)) {
            ordered_json o = ordered_json::object();
            o["status"] = "otp_required";
            o["pending_device_id"] = pending->pending_device_id;
            o["email_hint"] = pending->email_hint;
            o["device_id"] = device_id;
            o["backend"] = backend;
            o["server_url"] = server_url;
            return base::json::compact(o);
        }
        // std::get throws on the wrong alternative; the pending case has already returned above.
        const auto& registered = std::get<hosted::RegisterResponse>(device->registration);
        auto started = hosted::start_registered_engine(
            s, r->folder, new_state(backend, registered.group_id, device_id, server_url, r->vault_id),
            device->credentials, "[sync] engine initialized after re-registration", built_at);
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
        // Taken before the verification call for the same reason as in the setup: it marks the
        // retirement count this start is based on.
        const std::uint64_t built_at = s.slots->retirements.load();
        if (hosted::held_engine(*s.slots)) return sync_failure(SyncError::other("sync v2 already configured"));
        if (auto h = hosted_only(backend); !h) return sync_failure(h);
        auto r = hosted::registration_basis(*s.vault, false);
        if (!r) return sync_failure(r);
        // The device key is found through device_id, so the caller must send back the id that the
        // setup answered with.
        auto key = hosted::verifying_device_key(r->token.view(), device_id);
        if (!key) return sync_failure(key);
        auto registered = hosted::sync_verify_device(hosted::sync_http_client(server_url, key->credentials), pending_id,
                                                     code.view(), key->public_key);
        if (!registered) return sync_failure(registered);
        // The new state is built with device_id and the group from the verification; the pending
        // id serves the verify call alone and is not kept.
        auto started = hosted::start_registered_engine(
            s, r->folder, new_state(backend, registered->group_id, device_id, server_url, r->vault_id),
            key->credentials, "[sync] engine initialized after OTP verification", built_at);
        if (!started) return sync_failure(started);
        // This reply has no "status" key, unlike that of the setup, because success has just one
        // form here.
        ordered_json o = ordered_json::object();
        o["group_id"] = registered->group_id;
        o["device_id"] = device_id;
        o["current_version"] = registered->current_version;
        return base::json::compact(o);
    });
}

}  // namespace nuvrel::commands
