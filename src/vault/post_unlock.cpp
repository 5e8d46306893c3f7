/*
 * Carries out the follow-up work of an unlock: the steps run one after another, and a failure they
 * report is logged while the next step still runs. The config passed by reference ties them
 * together: sync, local API and SSH agent are started from it, the token migration may replace it,
 * and the watchers and jobs started afterwards receive the result. The search index is opened
 * early but filled last.
 */
#include "vault/post_unlock.hpp"

#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "history/git_state.hpp"
#include "platform/paths.hpp"
#include "search/maintenance.hpp"
#include "vault/help_pages.hpp"
#include "vault/init.hpp"
#include "vault/legacy_tokens.hpp"
#include "vault/log_targets.hpp"
#include "vault/timers.hpp"
#include "vault/unlock_jobs.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::vault {

namespace fs = std::filesystem;

namespace {

// Case counts and a leading dot does not start an extension: "a.md" passes, while ".md" and "a.MD"
// do not.
bool has_md_extension(const fs::path& name) {
    const std::string s = name.filename().string();
    const auto dot = s.rfind('.');
    return dot != std::string::npos && dot != 0 && s.substr(dot + 1) == "md";
}

// Looks at direct entries only. A folder that cannot be listed sets the error code, so the loop
// never starts and the answer is false.
bool folder_holds_page(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (has_md_extension(it->path())) return true;
    return false;
}

}  // namespace

void write_last_vault(const fs::path& app_data_dir, const fs::path& vault_dir) {
    std::error_code ec;
    fs::create_directories(app_data_dir, ec);
    std::expected<void, base::IoError> written;
    // A folder that could not be created becomes the same kind of error as a failed write, so both
    // end in the one warning below.
    if (ec)
        written = std::unexpected(base::IoError::from_error_code(ec));
    else
        written =
            base::atomic_write_unless_same(app_data_dir / "last-vault.txt", base::utf8::lossy(vault_dir.native()));
    if (!written)
        base::log::warn(kCryptoTarget, "[vault] Could not record the last vault: {}", written.error().to_string());
}

void mark_setup_complete(const fs::path& vault_dir) {
    VaultConfig cfg = read_config(vault_dir);
    // Once the mark is set, later unlocks stop here and skip the folder scan.
    if (cfg.setup_version_seen) return;
    bool found = false;
    std::error_code ec;
    fs::directory_iterator it(vault_dir, ec), end;
    for (; !ec && it != end && !found; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Help pages are refreshed before this step in run_post_unlock, so a page there says
        // nothing about whether the vault was already in use.
        if (name == "help" || name.starts_with(".")) continue;
        std::error_code dir_ec;
        if (!fs::is_directory(it->path(), dir_ec)) continue;  // follows links
        found = folder_holds_page(it->path());
    }
    if (!found) return;
    cfg.setup_version_seen = 1;
    if (auto w = write_config(vault_dir, cfg); w)
        base::log::info(kInitTarget, "[vault] Existing vault marked as having completed setup");
    else
        base::log::warn(kInitTarget, "[vault] Could not mark setup as seen for an existing vault: {}",
                        w.error().to_string());
}

void run_post_unlock(VaultState& vault, const fs::path& dir, VaultConfig& cfg, UnlockServices& s) {
    if (s.restore_key_pending) s.restore_key_pending->store(true);

    // Remembers that the index opened, because the catch-up at the end must not run on one that
    // failed.
    bool index_open = false;
    if (s.search) {
        if (auto r = search::init_search_index(dir, *s.search); !r)
            base::log::warn(kCryptoTarget, "Failed to initialize search engine: {}", r.error().to_string());
        else
            index_open = true;
    }
    if (s.git) history::open_git_history(dir, *s.git);

    if (cfg.sync_backend != "local_git" && s.start_sync) s.start_sync(cfg.sync_backend);

    std::optional<fs::path> app_dir;
    // A supplied hook wins over the platform folder. If neither yields a folder, the last vault is
    // not recorded.
    if (s.app_data_dir) {
        app_dir = s.app_data_dir();
    } else if (auto d = platform::app_config_dir()) {
        app_dir = *d;
    }
    if (app_dir) write_last_vault(*app_dir, dir);

    // An option missing from the config counts as off, for the agent below as well.
    if (cfg.local_api_enabled.value_or(false) && s.start_local_api) s.start_local_api(cfg.local_api_port);
    if (cfg.ssh_agent_enabled.value_or(false) && s.start_ssh_agent) s.start_ssh_agent();

    refresh_help_pages(dir, vault.clock());
    if (auto g = reconcile_gitignore(dir); !g)
        base::log::warn(kCryptoTarget, "[vault] Could not reconcile .gitignore: {}", g.error().to_string());
    // Reads and writes its own copy of the config, so after this call the file may hold a mark
    // that `cfg` here lacks.
    mark_setup_complete(dir);

    {
        platform::Keychain& kc = s.keychain ? *s.keychain : platform::default_keychain();
        auto moved = migrate_legacy_api_tokens(dir, cfg, kc);
        if (!moved) {
            base::log::warn(kCryptoTarget, "[vault] API token migration failed: {}", moved.error().to_string());
        } else if (*moved > 0) {
            // Steps since the settings were read (help pages, setup mark) wrote their own keys:
            // rewrite the current record without the tokens rather than the older copy.
            VaultConfig current = read_config(dir);
            current.local_api_notes_token.reset();
            current.local_api_secrets_token.reset();
            current.local_api_token.reset();
            // Assigned before the write, so the watchers and jobs below get a config without the
            // tokens even when the file could not be rewritten.
            cfg = std::move(current);
            if (auto w = write_config(dir, cfg); !w)
                base::log::warn(kCryptoTarget, "[vault] Migrated {} API token(s) but could not rewrite config: {}",
                                *moved, w.error().to_string());
            else
                base::log::info(kCryptoTarget, "[vault] Migrated {} API token(s) into the client registry", *moved);
        }
    }

    vault.record_activity(*vault.last_activity);

    // Watchers of an earlier unlock end there: they would keep counting against this vault's flags.
    start_lock_watchers(vault, cfg, s.watchers);
    start_unlock_jobs(s.unlock_jobs, UnlockJobContext{vault, dir, cfg, s.jobs, s.search});

    // The key is asked for again here; if the state no longer holds one, the inbox is not started.
    if (s.start_inbox) {
        if (auto key = vault.get_master_key()) s.start_inbox(dir, std::move(*key));
    }
    // Last, so that nothing the unlock still does waits behind it.
    if (index_open) search::start_index_catch_up(dir, *s.search);
}

}  // namespace nuvrel::vault
