// The restore commands (from the account with the password, or with the recovery key and a new
// password), attaching an open vault to the account, and the adoption of the account's vault
// id: argument and state reading around the hosted module's restore pieces and the engine.
#include "hosted/restore.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/lock_watchers.hpp"
#include "commands/log_targets.hpp"
#include "commands/register.hpp"
#include "commands/sync_engine.hpp"
#include "history/git_state.hpp"
#include "hosted/devices.hpp"
#include "hosted/engine.hpp"
#include "hosted/engine_slot.hpp"
#include "hosted/restore_keys.hpp"
#include "hosted/vault_store.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "sync/sync_state.hpp"
#include "vault/brute_force.hpp"
#include "vault/folders.hpp"
#include "vault/init.hpp"
#include "vault/keychain_entries.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using sync::SyncError;

namespace {

constexpr std::string_view kNoSigningKey = "this device has no signing key; link again with your email code";

// Ends a command with a SyncError's text. Steps that fail with a plain string go through
// restore_text below, so callers see one error form either way.
Outcome restore_failure(const SyncError& e) {
    return std::unexpected(e.to_string());
}

Outcome restore_text(std::string text) {
    return std::unexpected(std::move(text));
}

// The device's credentials from the keychain; only a device with its own signing key restores.
std::expected<vault::DeviceCredentials, std::string> linked_device(std::string_view token, std::string_view device_id) {
    auto creds = vault::read_device_key(token, device_id);
    if (!creds) return std::unexpected(creds.error().message);
    // Credentials can exist without a signing key of the device's own. Such a device is turned
    // away here, before the account is contacted.
    if (!(*creds)->device_key) return std::unexpected(std::string(kNoSigningKey));
    return std::move(*creds);
}

// The account's manifest, with a vault id fit to name keychain entries and salt a key.
std::expected<hosted::SyncManifest, SyncError> account_manifest(const std::string& server_url,
                                                                const vault::DeviceCredentials& creds) {
    hosted::HostedVaultStore store(hosted::sync_http_client(server_url, creds));
    auto manifest = store.manifest();
    if (!manifest) return manifest;
    // Both restores rely on this check and use the id without testing it again.
    // adopt_account_vault gets its manifest from the engine instead, so it repeats the check
    // itself.
    if (!hosted::valid_vault_id(manifest->vault_id))
        return std::unexpected(SyncError::other(std::string(hosted::kInvalidVaultId)));
    return manifest;
}

// The first sync state of a restored folder. The vault id fills both group_id and vault_id, unlike
// restore_setup_sync, where the group id comes from the caller and the vault id from the settings.
sync::SyncStateV2 restored_state(const std::string& vault_id, std::string device_id, std::string server_url) {
    sync::SyncStateV2 st;
    st.backend = "hosted";
    st.group_id = vault_id;
    st.device_id = std::move(device_id);
    st.server_url = std::move(server_url);
    st.vault_id = vault_id;
    return st;
}

// An engine for the first pull only: it touches no state of the process, so a failed pull
// leaves no open vault behind.
std::shared_ptr<hosted::SyncEngine> first_pull_engine(const fs::path& folder, base::SecretBytes group_key,
                                                      sync::SyncStateV2 state, const vault::DeviceCredentials& creds) {
    // The client must be built before the next statement, which moves the state away and with it
    // the server_url read here.
    const hosted::DeviceApiClient client = hosted::sync_http_client(state.server_url, creds);
    hosted::EngineParts parts = hosted::account_engine_parts(folder, std::move(group_key), client, std::move(state));
    // No bundle has been opened with this group key yet: it comes from a typed password or from an
    // opened restore key, and this pull is its first use.
    parts.key_unproven = true;
    return std::make_shared<hosted::SyncEngine>(std::move(parts));
}

// Pulls once with a throwaway engine and leaves its sync state on disk. Failure comes in two
// forms, an error from pull and a result that carries messages, and both reach the caller as "pull
// failed: ...".
std::expected<hosted::PullResult, SyncError> run_first_pull(const std::shared_ptr<hosted::SyncEngine>& engine) {
    base::log::info(kSyncTarget, "[restore] pulling bundles\u2026");
    auto pulled = engine->pull();
    // Retired before the result is looked at, so each return below leaves a stopped engine. Its
    // vault_path and state are still read afterwards, here and in restore_from_server.
    engine->retire();
    // Whatever the account's history brought, the managed block is there.
    if (auto g = vault::reconcile_gitignore(engine->vault_path()); !g)
        base::log::warn(kSyncTarget, "[restore] .gitignore not set up: {}", g.error().to_string());
    if (!pulled) return std::unexpected(SyncError::other("pull failed: " + pulled.error().to_string()));
    // A blocked apply applied nothing; the restore has nothing to go on.
    if (!pulled->messages.empty()) {
        // Messages are joined with "; " between them and none in front: "a" and "b" give "pull
        // failed: a; b".
        std::string joined;
        for (const auto& m : pulled->messages) joined += (joined.empty() ? "" : "; ") + m;
        return std::unexpected(SyncError::other("pull failed: " + joined));
    }
    // An account without versions leaves the engine nothing to record; the state is kept all the same.
    if (auto w = sync::write_sync_state(engine->vault_path(), engine->state()); !w)
        return std::unexpected(SyncError::other("pull failed: " + w.error().to_string()));
    return pulled;
}

// The restored vault becomes the open one: its keys and folder, its attempt record, index and
// history. An engine of another vault stops first.
std::expected<void, SyncError> open_restored_vault(const hosted::EngineServices& s, const fs::path& folder,
                                                   base::SecretBytes master_key, base::SecretBytes group_key) {
    hosted::retire_engine_of_other_vault(*s.slots, folder);
    // The chain stops at the first setter that fails, so the vault path is set only after both
    // keys are in. The keys are moved from; a caller that needs one later has to keep its own
    // copy.
    if (!s.vault->set_master_key(std::move(master_key)) || !s.vault->set_group_key(std::move(group_key)) ||
        !s.vault->set_vault_path(folder))
        return std::unexpected(SyncError::other("lock poisoned"));
    vault::load_brute_force(s.vault->brute_force, folder, s.vault->clock());
    // Search and history are optional services, skipped when their pointers are null. Index
    // trouble is logged and does not undo the restore, since the pages are already in the folder
    // and rebuild_search_index can be run later.
    if (s.search) {
        if (auto r = search::init_search_index(folder, *s.search); !r)
            base::log::warn(kSyncTarget, "[restore] search init failed: {}", r.error().to_string());
        // The pull wrote the pages before the index was open.
        else if (auto b = search::rebuild_search_index(folder, *s.search); !b)
            base::log::warn(kSyncTarget, "[restore] the index did not take the pulled pages: {}",
                            b.error().to_string());
    }
    if (s.git) history::open_git_history(folder, *s.git);
    return {};
}

// Settings written by both restores. restore_setup_sync keeps a separate list without user_email,
// because it is given no email.
std::vector<hosted::SettingValue> restored_settings(std::string email) {
    return {{"sync_backend", std::string("hosted")}, {"server_enabled", true}, {"user_email", std::move(email)}};
}

// Two wordings for the same failure. With restore_setup the stage is named, so a Parse error with
// text x reads "parse config: x"; without it the stages fall into two groups and the same error
// reads "JSON error: x".
std::string settings_error_text(const hosted::SettingsEditError& e, bool restore_setup) {
    using Stage = hosted::SettingsEditError::Stage;
    if (restore_setup) {
        // There is no default case: a Stage added later would fall through to the grouped wording
        // below until it gets its own text here.
        switch (e.stage) {
            case Stage::Read:
                return "read config: " + e.text;
            case Stage::Parse:
                return "parse config: " + e.text;
            case Stage::Serialize:
                return "serialize config: " + e.text;
            case Stage::Write:
                return "write config: " + e.text;
        }
    }
    return (e.stage == Stage::Read || e.stage == Stage::Write ? "io error: " : "JSON error: ") + e.text;
}

// The reply of both restores, with keys in insertion order. pulled_version does not have the same
// source in both: one passes the manifest's current version, the other the last version the pull
// applied.
std::string restore_reply(const std::string& vault_id, std::uint64_t pulled_version) {
    ordered_json o = ordered_json::object();
    o["ok"] = true;
    o["vault_id"] = vault_id;
    o["pulled_version"] = pulled_version;
    return base::json::compact(o);
}

// Where a restore goes and under which account: the arguments both restores end with.
struct RestoreTarget {
    std::string device_id;
    std::string server_url;
    std::string vault_dir;
    base::SecretString token;
    hosted::EngineServices services;
};

// Reads the shared arguments after each restore has read its own, and before either touches the
// disk or the account. The server URL is trimmed here, so the client and the stored sync state use
// the same form.
std::expected<RestoreTarget, std::string> restore_target(Call& c) {
    NUVREL_TRY(device_id, c.arg<std::string>("deviceId"));
    NUVREL_TRY(server_arg, c.arg<std::string>("serverUrl"));
    NUVREL_TRY(vault_dir, c.arg<std::string>("vaultDir"));
    NUVREL_TRY(token, c.secret_arg("accountToken"));
    NUVREL_TRY(s, call_engine_services(c));
    return RestoreTarget{std::move(device_id), hosted::trim_server_url(server_arg), std::move(vault_dir),
                         std::move(token), s};
}

// Rebuilds the vault from the password alone. The manifest gives the vault id, password and id
// give the group key, and the group key opens the pulled bundles. Among the pulled files is the
// wrapped master key, which the same group key opens. Since the master key arrives with the pull,
// it can be installed only afterwards.
Outcome restore_from_server(Call& c) {
    NUVREL_TRY(email, c.arg<std::string>("email"));
    NUVREL_TRY(password, c.secret_arg("password"));
    NUVREL_TRY(target, restore_target(c));
    // These names are references into target, so moving or wiping one of them acts on the struct
    // itself.
    auto& [device_id, server_url, vault_dir, token, s] = target;

    auto creds = linked_device(token.view(), device_id);
    if (!creds) return restore_text(creds.error());
    auto manifest = account_manifest(server_url, *creds);
    if (!manifest) return restore_failure(manifest.error());
    const std::string vault_id = manifest->vault_id;
    base::log::info(kSyncTarget, "[restore] manifest: vault_id={} current_version={} blobs={}", vault_id,
                    manifest->current_version, manifest->bundles.size());
    // Length is counted in code points, not bytes: eleven é take 22 bytes in UTF-8 but count as 11
    // and are refused. The check stands before init_vault, so a short password leaves no folder
    // behind.
    if (vault::count_code_points(password.view()) < 12)
        return restore_text("invalid password: " + vault::VaultError::password_too_short().to_string());

    const fs::path folder = vault::expand_tilde(vault_dir);
    // The new vault is created with the account's id, not a fresh one. The group key below is
    // derived from that same id and would not match the account's data under another.
    auto made = vault::init_vault(folder, password.view(), vault_id, s.vault->clock());
    if (!made) return restore_text("create vault: " + made.error().to_string());
    auto group_key = hosted::derive_group_key(password.view(), vault_id);
    if (!group_key) return restore_failure(group_key.error());

    // The engine gets a copy of the group key; the original is still needed to open the restore
    // key and then goes into the open vault.
    auto engine = first_pull_engine(folder, base::SecretBytes(*group_key),
                                    restored_state(vault_id, device_id, server_url), *creds);
    if (auto pulled = run_first_pull(engine); !pulled) return restore_failure(pulled.error());

    // Three outcomes: an error while reading, no key in the pulled files, or a wrapped key. The
    // middle one is not a fault of this device, so its message tells the user what to do on the
    // original one.
    auto wrapped = hosted::read_vault_restore_key(folder);
    if (!wrapped) return restore_failure(wrapped.error());
    if (!*wrapped)
        return restore_text(
            "this vault has not published its restore key yet: open it on the original device once (it publishes "
            "the key when unlocked), then restore again");
    auto master = hosted::open_vault_restore_key(**wrapped, *group_key);
    if (!master) return restore_text("the vault's restore key could not be opened: " + master.error());
    if (auto i = hosted::install_restored_master_key(folder, *master, password.view()); !i)
        return restore_failure(i.error());
    // Deriving the group key and installing the master key both needed the password; nothing below
    // does, so it is cleared here.
    password.wipe();

    // Failures in this block are logged and the restore goes on, while restore_with_recovery_key
    // ends on them. The settings are edited only after the token was sealed, so this step does not
    // switch a vault without its token to hosted sync.
    if (auto t = hosted::write_sync_account_token(folder, *master, token.view()); !t)
        base::log::warn(kSyncTarget, "[restore] the account token was not sealed into the vault: {}",
                        t.error().to_string());
    else if (auto e = hosted::edit_vault_settings(folder, restored_settings(email)); !e)
        base::log::warn(kSyncTarget, "[restore] settings left as they were: {}", settings_error_text(e.error(), false));

    // Taken from the engine that did the pull, so the lasting engine starts from the state that
    // pull left and not from the blank one made by restored_state.
    sync::SyncStateV2 state = engine->state();
    if (auto o = open_restored_vault(s, folder, std::move(*master), std::move(*group_key)); !o)
        return restore_failure(o.error());
    // Read after the engine of another vault stopped: that retirement is not this one's.
    const std::uint64_t built_at = s.slots->retirements.load();
    base::log::info(kSyncTarget, "[restore] master key installed from the vault's restore key");
    if (auto started = hosted::start_engine(s, folder, std::move(state), *creds, built_at); !started)
        return restore_failure(started.error());
    // Reached only when the vault is open and its engine has started; the earlier failure returns
    // skip it.
    watch_opened_vault(c);
    return restore_reply(vault_id, manifest->current_version);
}

// Goes the opposite way to restore_from_server. The recovery key is decoded into the master key,
// which opens restoreKey and yields the account's present group key for the pull. The new password
// then produces a second group key, and the account is moved over to it at the end.
Outcome restore_with_recovery_key(Call& c) {
    NUVREL_TRY(email, c.arg<std::string>("email"));
    NUVREL_TRY(recovery_text, c.secret_arg("recoveryKey"));
    NUVREL_TRY(new_password, c.secret_arg("newPassword"));
    NUVREL_TRY(restore_key, c.arg<std::string>("restoreKey"));
    NUVREL_TRY(target, restore_target(c));
    auto& [device_id, server_url, vault_dir, token, s] = target;

    auto master = hosted::decode_recovery_key(recovery_text.view());
    // Wiped before the result is checked, so the typed key is cleared whether decoding worked or
    // not.
    recovery_text.wipe();
    if (!master) return restore_failure(master.error());
    // A recovery key that does not open restoreKey stops the command here, before the keychain is
    // read, the account is asked or a folder is made.
    auto account_group = hosted::open_account_restore_key(restore_key, *master);
    if (!account_group) return restore_failure(account_group.error());
    if (vault::count_code_points(new_password.view()) < 12)
        return restore_text("invalid password: " + vault::VaultError::password_too_short().to_string());
    auto creds = linked_device(token.view(), device_id);
    if (!creds) return restore_text(creds.error());
    auto manifest = account_manifest(server_url, *creds);
    if (!manifest) return restore_failure(manifest.error());
    const std::string vault_id = manifest->vault_id;

    const fs::path folder = vault::expand_tilde(vault_dir);
    auto made = vault::init_vault(folder, new_password.view(), vault_id, s.vault->clock());
    if (!made) return restore_text("create vault: " + made.error().to_string());
    // The master key is already known, so it is installed before the pull, under the new password.
    if (auto i = hosted::install_restored_master_key(folder, *master, new_password.view()); !i)
        return restore_failure(i.error());

    // The pull uses the account's present group key, since the new password has no part in what
    // the account holds so far. It gets a copy because notify_password_changed needs the original
    // later.
    auto engine = first_pull_engine(folder, base::SecretBytes(*account_group),
                                    restored_state(vault_id, device_id, server_url), *creds);
    auto pulled = run_first_pull(engine);
    if (!pulled) return restore_failure(pulled.error());

    if (auto t = hosted::write_sync_account_token(folder, *master, token.view()); !t) return restore_failure(t.error());
    if (auto e = hosted::edit_vault_settings(folder, restored_settings(email)); !e)
        return restore_text(settings_error_text(e.error(), false));

    // The vault id stays the same and only the password differs, which is why this key differs
    // from account_group. It is the last use of the new password, cleared before the result is
    // checked.
    auto group_key = hosted::derive_group_key(new_password.view(), vault_id);
    new_password.wipe();
    if (!group_key) return restore_failure(group_key.error());
    // The vault has to hold the new group key before notify_password_changed runs, because that
    // call is handed only the old one and the services.
    if (auto o = open_restored_vault(s, folder, std::move(*master), std::move(*group_key)); !o)
        return restore_failure(o.error());
    // The account's copy is re-sealed under the new password's group key, as after a change.
    if (auto n = hosted::notify_password_changed(s, *account_group); !n) return restore_failure(n.error());
    watch_opened_vault(c);
    // versions_applied may be empty when the account has no versions, and back() must not be
    // called then, so the reply says 0. With 3, 4 and 5 applied it says 5.
    const auto& applied = pulled->versions_applied;
    return restore_reply(vault_id, applied.empty() ? 0 : applied.back());
}

// Connects a vault that is already open to the account. No password is asked for and no key is
// derived: folder and keys must be in memory. Settings, token and sync state are written first,
// then the device identity is ensured, the engine started and one pull made.
Outcome restore_setup_sync(Call& c) {
    NUVREL_TRY(device_id, c.arg<std::string>("deviceId"));
    NUVREL_TRY(group_id, c.arg<std::string>("groupId"));
    NUVREL_TRY(server_url, c.arg<std::string>("serverUrl"));
    NUVREL_TRY(token, c.secret_arg("accountToken"));
    NUVREL_TRY(s, call_engine_services(c));
    // Read before the folder and keys, so a retirement that happens while this command works shows
    // as a changed count by the time start_engine receives this one.
    const std::uint64_t built_at = s.slots->retirements.load();

    auto folder = s.vault->get_vault_path();
    if (!folder) return restore_failure(SyncError::not_configured());
    auto master = s.vault->get_master_key();
    // The group key is only tested for, not used here; the engine started below needs an unlock
    // that supplied both keys.
    if (!master || !s.vault->get_group_key()) return restore_failure(SyncError::needs_password_unlock());

    static const std::vector<hosted::SettingValue> kHostedSettings = {{"server_enabled", true},
                                                                      {"sync_backend", std::string("hosted")}};
    if (auto e = hosted::edit_vault_settings(*folder, kHostedSettings); !e)
        return restore_text(settings_error_text(e.error(), true));
    if (auto t = hosted::write_sync_account_token(*folder, *master, token.view()); !t)
        return restore_failure(t.error());
    base::log::info(kSyncTarget, "[restore] account token sealed into the vault, hosted sync set in the settings");

    sync::SyncStateV2 state;
    state.backend = "hosted";
    state.group_id = group_id;
    state.device_id = device_id;
    state.server_url = server_url;
    // The vault's own id is read from its settings, while group_id is whatever the caller passed;
    // the two are not compared.
    state.vault_id = hosted::settings_string(*folder, "vault_id");
    if (auto w = sync::write_sync_state(*folder, state); !w) return restore_failure(w.error());
    base::log::info(kSyncTarget, "[restore] sync.json written");

    auto creds = hosted::ensure_device_identity(token.view(), device_id, server_url, *folder);
    if (!creds) return restore_failure(creds.error());
    auto engine = hosted::start_engine(s, *folder, std::move(state), *creds, built_at);
    if (!engine) return restore_failure(engine.error());
    base::log::info(kSyncTarget, "[restore] sync engine initialized, pulling data...");
    // A failed pull does not fail the command, because the settings, token, state and engine are
    // already in place. The caller gets ok true with pull_ok false and can tell the two apart.
    bool pull_ok = true;
    if (auto p = (*engine)->pull(); !p) {
        base::log::warn(kSyncTarget, "[restore] initial pull: {}", p.error().to_string());
        pull_ok = false;
    }
    ordered_json o = ordered_json::object();
    o["ok"] = true;
    o["pull_ok"] = pull_ok;
    o["group_id"] = group_id;
    o["device_id"] = device_id;
    return base::json::compact(o);
}

// Gives the open vault the account's vault id. The group key is derived from password and id, so a
// new id means a new group key, and the config, sync state, keychain entries, engine and the
// account's snapshot have to follow in that order. The password is asked for because the key must
// be derived again.
Outcome adopt_account_vault(Call& c) {
    NUVREL_TRY(password, c.secret_arg("password"));
    NUVREL_TRY(s, call_engine_services(c));
    base::EventSink& events = c.events();

    auto folder = s.vault->get_vault_path();
    if (!folder) return restore_failure(SyncError::not_configured());
    auto master = s.vault->get_master_key();
    if (!master) return restore_failure(SyncError::needs_password_unlock());

    emit_vault_identity_progress(events, "checking-password", std::nullopt);
    {
        // The gate can refuse the attempt before the password is looked at. Once a ticket is
        // given, each path reports failed or succeeded on it, and the block ends its life before
        // the slower account steps.
        auto ticket = vault::password_attempt_gate(s.vault->brute_force, s.vault->clock());
        if (!ticket) return restore_text(ticket.error().to_string());
        const hosted::PasswordCheck check = hosted::check_master_password(*folder, password.view(), *master);
        if (check == hosted::PasswordCheck::Wrong) {
            ticket->failed();
            return restore_text("That is not this vault's master password");
        }
        // OtherKey also counts as a success: the password was right and it is the key in memory
        // that differs, so the attempt must not be held against the user.
        ticket->succeeded();
        if (check == hosted::PasswordCheck::OtherKey)
            return restore_text(
                "The key file does not match the vault in memory. Lock, unlock with your password, then try again");
    }

    emit_vault_identity_progress(events, "asking-account", std::nullopt);
    // The account is asked before anything local changes. An unreachable account or an unfit id
    // therefore leaves the vault as it was.
    auto engine = hosted::ensure_engine(s);
    if (!engine) return restore_failure(engine.error());
    auto manifest = (*engine)->manifest();
    if (!manifest) return restore_failure(manifest.error());
    const std::string account_id = manifest->vault_id;
    if (!hosted::valid_vault_id(account_id)) return restore_text(std::string(hosted::kInvalidVaultId));
    // vault_id is optional, and an empty optional never equals a string, so a vault without an id
    // goes on and adopts the account's.
    if (vault::read_config(*folder).vault_id == account_id)
        return restore_text("This vault already has the account's vault id; there is nothing to change");

    emit_vault_identity_progress(events, "recording-id", std::nullopt);
    // Nothing may write the old id back into sync.json from here on.
    hosted::retire_sync_engine(*s.slots);
    // Read again now that the engine has stopped, so the write starts from the file as it stands.
    // The old id is kept for moving the keychain entries, for the log and for the reply.
    vault::VaultConfig cfg = vault::read_config(*folder);
    const std::optional<std::string> previous = cfg.vault_id;
    cfg.vault_id = account_id;
    if (auto w = vault::write_config(*folder, cfg); !w)
        return restore_text("vault config not written: " + w.error().to_string());
    auto state = sync::read_sync_state(*folder);
    if (!state) return restore_failure(state.error());
    // A vault without a sync state has nothing to correct here; no new file is made.
    if (*state) {
        (*state)->vault_id = account_id;
        if (auto w = sync::write_sync_state(*folder, **state); !w) return restore_failure(w.error());
    }
    auto group_key = hosted::derive_group_key(password.view(), account_id);
    password.wipe();
    if (!group_key) return restore_failure(group_key.error());
    base::log::warn(kSyncTarget, "[sync] vault id changed from {} to {} at the owner's request",
                    previous.value_or("none"), account_id);

    emit_vault_identity_progress(events, "moving-keys", std::nullopt);
    std::string biometric = "none";
    // The call has three results, and the reply names each: true gives "moved", false leaves
    // "none", and an error gives "off" after biometric unlock has been disabled.
    if (auto moved = vault::move_keychain_entries(previous, account_id, *master, *group_key); moved) {
        if (*moved) biometric = "moved";
    } else {
        base::log::warn(kSyncTarget,
                        "[sync] biometric keys could not follow the vault id, switching biometric unlock off: {}",
                        moved.error().to_string());
        vault::VaultConfig off = vault::read_config(*folder);
        off.biometric_mode = "disabled";
        (void)vault::write_config(*folder, off);
        // Entries filed under the old id are of no use to a vault that now carries the new one, so
        // they are removed. The results are ignored because the mode is already being switched
        // off.
        if (previous) {
            (void)vault::delete_master_key_entry(*previous);
            (void)vault::delete_group_key_entry(*previous);
        }
        biometric = "off";
    }

    emit_vault_identity_progress(events, "reconnecting", std::nullopt);
    (void)s.vault->set_group_key(std::move(*group_key));
    // Requested after the new group key went into the vault and before ensure_engine, so that the
    // engine it returns is one built for the new key and id.
    s.slots->rebuild_requested.store(true);
    auto rebuilt = hosted::ensure_engine(s);
    if (!rebuilt) return restore_failure(rebuilt.error());
    // The progress callback passes the engine's own stages and byte counts through the same event
    // as the stages above, so the interface follows one sequence. It holds events by reference,
    // which is valid for the length of this command.
    auto pushed = (*rebuilt)->force_push_snapshot(
        [&events](const hosted::SyncProgress& p) { emit_vault_identity_progress(events, p.stage, p.bytes); });
    // By now the id has changed on disk, so a failed push is logged and reported instead of
    // failing the command. The restore key is published only after a push that worked.
    if (!pushed)
        base::log::warn(kSyncTarget, "[sync] fresh snapshot after the vault id change failed: {}",
                        pushed.error().to_string());
    else
        hosted::publish_restore_key_after_replacement(*s.vault, **rebuilt);

    ordered_json o = ordered_json::object();
    o["previous_vault_id"] = previous ? ordered_json(*previous) : ordered_json(nullptr);
    o["vault_id"] = account_id;
    o["biometric"] = biometric;
    // Exactly one of pushed_version and push_error is non-null, which is how the caller learns
    // whether the account received the snapshot.
    o["pushed_version"] = pushed ? ordered_json(pushed->version) : ordered_json(nullptr);
    o["push_error"] = pushed ? ordered_json(nullptr) : ordered_json(pushed.error().to_string());
    return base::json::compact(o);
}

}  // namespace

void register_restore_commands(Bindings& b) {
    b.bind("restore_from_server", restore_from_server);
    b.bind("restore_with_recovery_key", restore_with_recovery_key);
    b.bind("restore_setup_sync", restore_setup_sync);
    // The bound name differs from the function's: callers use sync_v2_adopt_account_vault, and a
    // search for the function name alone will miss them.
    b.bind("sync_v2_adopt_account_vault", adopt_account_vault);
}

}  // namespace nuvrel::commands
