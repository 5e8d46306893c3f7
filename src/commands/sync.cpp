// The git scheduler's commands, the Drive authorisation, the account link and the device list:
// argument and state reading around the sync and hosted modules.
#include <optional>

#include "base/json_nlohmann.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/register.hpp"
#include "hosted/account_link.hpp"
#include "hosted/devices.hpp"
#include "sync/gdrive.hpp"
#include "sync/scheduler.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

// Binds the scheduler, account link, device list and Drive commands to the sync and hosted
// modules. A handler reads its arguments, resolves the state it needs, makes the module call and
// answers with JSON or the text of the module's error; commands without a result answer null. The
// scheduler commands share the one SyncState, while the device commands open a client from the
// vault on each call. The account link handlers use no managed state.
std::expected<sync::ConflictResolution, std::string> read_resolution(const JsonValue& v) {
    static const std::vector<std::string_view> kNames = {"keep_local", "keep_remote", "keep_both"};
    auto i = base::json::read_variant(base::json::from_nlohmann(v), kNames);
    if (!i) return std::unexpected(i.error().to_string());
    // The index from read_variant picks the name, which is then turned into the enum value. The
    // dereference relies on conflict_resolution_from_name knowing each entry of kNames, so a new
    // name has to be added in both places.
    return *sync::conflict_resolution_from_name(kNames[*i]);
}

}  // namespace

void register_sync_commands(Bindings& b) {
    b.bind("sync_status", [](Call& c) -> Outcome {
        NUVREL_TRY(sync, c.state<SyncState>("syncState"));
        return sync::scheduler_status_json(sync::scheduler_status(*sync));
    });

    b.bind("sync_now", [](Call& c) -> Outcome {
        NUVREL_TRY(sync, c.state<SyncState>("syncState"));
        auto r = sync::scheduler_sync_now(*sync);
        if (!r) return std::unexpected(r.error().to_string());
        return sync::scheduler_result_json(*r);
    });

    b.bind("sync_configure", [](Call& c) -> Outcome {
        NUVREL_TRY(backend, c.arg<std::string>("backend"));
        // Accepted for the front end's sake; the scheduler slot takes neither.
        NUVREL_TRY(remote_url, c.arg<std::optional<std::string>>("remoteUrl"));
        // Although the value is dropped, it is still read, so one that does not convert ends the
        // call before any state is touched.
        NUVREL_TRY(interval, c.arg<std::optional<std::uint64_t>>("intervalSecs"));
        (void)remote_url;
        (void)interval;
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(sync, c.state<SyncState>("syncState"));
        // The scheduler is not given the vault, so this is where a call without a vault path is
        // turned away, before the backend is configured.
        if (!vault->get_vault_path()) return std::unexpected(sync::SyncError::not_configured().to_string());
        if (auto r = sync::configure_sync_scheduler(*sync, backend); !r) return std::unexpected(r.error().to_string());
        return std::string("null");
    });

    b.bind("sync_stop", [](Call& c) -> Outcome {
        NUVREL_TRY(sync, c.state<SyncState>("syncState"));
        sync::stop_sync_scheduler(*sync);
        return std::string("null");
    });

    b.bind("sync_resolve_conflict", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("path"));
        // read_resolution has already limited the value to the three known names, so an unknown
        // one fails here and does not reach the scheduler.
        NUVREL_TRY(resolution, c.arg_record<sync::ConflictResolution>("resolution", read_resolution));
        NUVREL_TRY(sync, c.state<SyncState>("syncState"));
        if (auto r = sync::scheduler_resolve_conflict(*sync, path, resolution); !r)
            return std::unexpected(r.error().to_string());
        return std::string("null");
    });

    b.bind("account_link", [](Call& c) -> Outcome {
        NUVREL_TRY(email, c.arg<std::string>("email"));
        NUVREL_TRY(server_url, c.arg<std::string>("serverUrl"));
        auto r = hosted::account_link(email, server_url);
        if (!r) return std::unexpected(r.error().to_string());
        return std::move(*r);
    });

    b.bind("account_link_verify", [](Call& c) -> Outcome {
        NUVREL_TRY(pending_id, c.arg<std::string>("pendingId"));
        // Read as a secret argument and passed on as a view, so code must stay alive until the
        // verify call returns.
        NUVREL_TRY(code, c.secret_arg("code"));
        NUVREL_TRY(server_url, c.arg<std::string>("serverUrl"));
        NUVREL_TRY(device_id, c.arg<std::string>("deviceId"));
        auto r = hosted::account_link_verify(pending_id, code.view(), server_url, device_id);
        if (!r) return std::unexpected(r.error().to_string());
        return std::move(*r);
    });

    b.bind("sync_v2_devices", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("vaultState"));
        auto client = hosted::open_vault_device_client(*vault);
        if (!client) return std::unexpected(client.error().to_string());
        auto list = hosted::list_sync_devices(*client);
        if (!list) return std::unexpected(list.error().to_string());
        return hosted::devices_json(*list);
    });

    b.bind("sync_v2_remove_device", [](Call& c) -> Outcome {
        NUVREL_TRY(device_id, c.arg<std::string>("deviceId"));
        NUVREL_TRY(vault, c.state<VaultState>("vaultState"));
        // The client is opened for this one call. A failure to open it and a failure to remove the
        // device are reported alike, as plain error text.
        auto client = hosted::open_vault_device_client(*vault);
        if (!client) return std::unexpected(client.error().to_string());
        if (auto r = hosted::remove_sync_device(*client, device_id); !r) return std::unexpected(r.error().to_string());
        return std::string("null");
    });

    b.bind("sync_v2_gdrive_auth", [](Call& c) -> Outcome {
        // This command has no successful outcome. The lookup lets a missing vault state be
        // reported first; after that, the error text depends on whether a Drive client is
        // configured.
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        (void)vault;
        // A build given a Drive client still carries no Drive backend.
        if (sync::gdrive_client_configured()) return std::unexpected(not_available_text(c.command()));
        return std::unexpected(sync::gdrive_not_configured().to_string());
    });
}

}  // namespace nuvrel::commands
