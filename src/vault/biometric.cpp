/*
 * Opens a vault from key copies in the keychain once the user has passed the platform's
 * verification. Enrolling copies the keys of the open vault into the keychain, unlocking reads
 * them back into the vault state and then starts the services around it, and disabling deletes
 * them. The entries are filed under a vault id that the migration step returns, so that step comes
 * before keychain access. Unlocking and re-verifying draw on the same attempt counter as the
 * password.
 */
#include "vault/biometric.hpp"

#include "base/expected.hpp"
#include "base/log.hpp"
#include "crypto/key_files.hpp"
#include "history/git_state.hpp"
#include "search/maintenance.hpp"
#include "vault/brute_force.hpp"
#include "vault/folders.hpp"
#include "vault/log_targets.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::vault {

namespace fs = std::filesystem;

namespace {

// Too many attempts keeps its own kind, so the waiting time in seconds reaches the caller; other
// refusals become plain text.
std::expected<AttemptTicket, BiometricError> biometric_attempt_gate(VaultState& vault) {
    auto t = password_attempt_gate(vault.brute_force, vault.clock());
    if (t) return std::move(*t);
    if (t.error().kind == VaultError::Kind::TooManyAttempts)
        return std::unexpected(BiometricError::too_many_attempts(t.error().seconds));
    return std::unexpected(BiometricError::auth_failed(t.error().to_string()));
}

// The open vault's folder: a poisoned lock and no open vault are told apart.
std::expected<std::optional<fs::path>, BiometricError> current_folder(VaultState& vault) {
    // Copies the path out, so the lock is not held while the caller works with the folder.
    auto r = vault.vault_path.with([](std::optional<fs::path>& p) { return p; });
    if (!r) return std::unexpected(BiometricError::auth_failed("lock poisoned"));
    return *r;
}

// Reads the whole config first so that the other settings are written back with the new mode. A
// failed write is not reported; enrolment and unlocking go by the keychain entry, not by this
// mode.
void set_mode(const fs::path& dir, std::string_view mode) {
    VaultConfig cfg = read_config(dir);
    cfg.biometric_mode = std::string(mode);
    (void)write_config(dir, cfg);
}

// An empty string counts as no token.
bool any_token(const VaultConfig& cfg) {
    auto set = [](const std::optional<std::string>& t) { return t && !t->empty(); };
    return set(cfg.local_api_token) || set(cfg.local_api_notes_token) || set(cfg.local_api_secrets_token);
}

}  // namespace

bool biometric_available(const BiometricEnv& env) {
    return user_verification_available(env.uv());
}

// Goes by the master key entry alone. A failed migration or keychain lookup reads as not enrolled.
bool biometric_enrolled(std::string_view vault_dir, const BiometricEnv& env) {
    auto m = migrate_legacy_biometric_keys(expand_tilde(vault_dir), env.kc());
    if (!m) return false;
    auto has = has_master_key_entry(m->vault_id, env.kc());
    return has && *has;
}

std::expected<void, BiometricError> biometric_enroll(VaultState& vault, const std::optional<std::string>& mode,
                                                     const BiometricEnv& env) {
    // No mode means "primary". Checked before the prompt, so a bad value never troubles the user.
    const std::string accepted = mode.value_or("primary");
    if (accepted != "primary" && accepted != "reauth") return std::unexpected(BiometricError::invalid_mode(accepted));
    auto folder = current_folder(vault);
    NUVREL_CHECK(folder);
    if (!*folder) return std::unexpected(BiometricError::auth_failed("no vault is open"));
    const fs::path dir = **folder;

    auto m = migrate_legacy_biometric_keys(dir, env.kc());
    NUVREL_CHECK(m);
    // The user confirms before a key is copied; a refusal returns with no key entry written.
    NUVREL_CHECK(request_user_verification("Nuvrel wants to enable biometric unlock", env.uv()));

    // Two separate failures: the outer result is the lock, the inner optional is empty when the
    // vault holds no key.
    auto master = vault.master_key->with([](std::optional<base::SecretBytes>& k) { return k; });
    if (!master) return std::unexpected(BiometricError::auth_failed("lock poisoned"));
    if (!*master) return std::unexpected(BiometricError::auth_failed("vault is locked"));
    std::optional<base::SecretBytes> group = vault.get_group_key();

    NUVREL_CHECK(write_master_key_entry(m->vault_id, **master, env.kc()));
    if (group) {
        NUVREL_CHECK(write_group_key_entry(m->vault_id, *group, env.kc()));
    }
    // Recorded last, so a failed keychain write returns with the mode as it was.
    set_mode(dir, accepted);
    return {};
}

std::expected<void, BiometricError> biometric_unlock(VaultState& vault, std::string_view vault_dir, UnlockServices& s) {
    BiometricEnv env{s.keychain, s.verifier};
    // Comes before the folder check and the prompt: a caller who is locked out is not asked to
    // verify.
    auto ticket = biometric_attempt_gate(vault);
    NUVREL_CHECK(ticket);

    // Every refusal that goes through here counts as a failed attempt, a bad folder or a missing
    // entry as much as a declined prompt.
    auto fail = [&](BiometricError e) -> std::expected<void, BiometricError> {
        ticket->failed();
        return std::unexpected(std::move(e));
    };

    const fs::path dir = expand_tilde(vault_dir);
    if (auto c = check_vault_dir(dir); !c) return fail(BiometricError::auth_failed(c.error().to_string()));
    if (auto v = request_user_verification("Unlock Nuvrel vault", env.uv()); !v) return fail(v.error());
    auto m = migrate_legacy_biometric_keys(dir, env.kc());
    if (!m) return fail(m.error());

    // An error means the keychain could not be read; an empty result means there is no entry,
    // which is reported as no credential.
    auto entry = read_keychain_entry(std::string(kMasterKeyEntryPrefix) + m->vault_id, env.kc());
    if (!entry) return fail(entry.error());
    if (!*entry) return fail(BiometricError::no_credential());
    base::SecretBytes master = std::move(**entry);
    // Without a verifier nothing ties the stored key to this vault, and later saves would be
    // encrypted under it: a password unlock must write the verifier first.
    if (!m->master_key_verify) return fail(BiometricError::no_credential());
    {
        // The verifier is computed afresh from the stored key and must equal the one kept for this
        // vault. The constant-time comparison does not reveal through its duration how many bytes
        // agree.
        const std::string computed = crypto::vault_key_verifier(master);
        if (!crypto::bytes_equal_constant_time(base::as_bytes(computed), base::as_bytes(*m->master_key_verify))) {
            base::log::warn(kBiometricTarget,
                            "Biometric key in the keychain does not belong to this vault; removing it");
            // Both key entries go and the mode is switched off, so the stale key is not tried
            // again. If the deletion fails it is only logged, and the caller still gets the
            // mismatch.
            if (auto d = delete_master_key_entry(m->vault_id, env.kc()); !d)
                base::log::warn(kBiometricTarget, "Could not remove the stale biometric key: {}",
                                d.error().to_string());
            (void)delete_group_key_entry(m->vault_id, env.kc());
            set_mode(dir, "disabled");
            return fail(BiometricError::key_mismatch());
        }
    }
    std::optional<base::SecretBytes> group;
    // The group key is optional: a missing or unreadable entry does not stop the unlock.
    if (auto g = read_group_key_entry(m->vault_id, env.kc()); g && *g) group = std::move(**g);

    ticket->succeeded();
    if (!vault.set_master_key(std::move(master))) return fail(BiometricError::auth_failed("lock poisoned"));
    if (group && !vault.set_group_key(std::move(*group))) return fail(BiometricError::auth_failed("lock poisoned"));
    // The folder is set after the keys, so current_folder names this vault only once they are in
    // place.
    if (!vault.set_vault_path(dir)) return fail(BiometricError::auth_failed("lock poisoned"));

    if (s.restore_key_pending) s.restore_key_pending->store(true);
    bool index_open = false;
    if (s.search) {
        // A search index that fails to open is logged and the vault opens without it; `index_open`
        // then keeps the catch-up below from running.
        if (auto r = search::init_search_index(dir, *s.search); !r)
            base::log::warn(kBiometricTarget, "Failed to initialize search engine: {}", r.error().to_string());
        else
            index_open = true;
    }
    if (s.git) history::open_git_history(dir, *s.git);
    const VaultConfig cfg = read_config(dir);
    // Being enabled is not enough: with no non-empty token the local API is not started.
    if (cfg.local_api_enabled.value_or(false) && any_token(cfg) && s.start_local_api)
        s.start_local_api(cfg.local_api_port);
    if (s.start_inbox) {
        // Fetched from the vault state because `master` was moved into it above.
        if (auto key = vault.get_master_key()) s.start_inbox(dir, std::move(*key));
    }
    if (index_open) search::start_index_catch_up(dir, *s.search);
    return {};
}

// Checks presence only: no key is read or set, and the outcome goes to the attempt counter.
std::expected<void, BiometricError> biometric_verify(VaultState& vault, const BiometricEnv& env) {
    auto ticket = biometric_attempt_gate(vault);
    NUVREL_CHECK(ticket);
    if (auto v = request_user_verification("Unlock Nuvrel vault", env.uv()); !v) {
        ticket->failed();
        return std::unexpected(v.error());
    }
    ticket->succeeded();
    return {};
}

std::expected<void, BiometricError> biometric_disable(VaultState& vault, const BiometricEnv& env) {
    auto folder = current_folder(vault);
    NUVREL_CHECK(folder);
    // With no vault open there is nothing to switch off, which counts as success.
    if (!*folder) return {};
    auto m = migrate_legacy_biometric_keys(**folder, env.kc());
    NUVREL_CHECK(m);
    // A failure here returns before the mode changes, so the config does not say "disabled" while
    // the master key entry remains. The group key's deletion is best effort.
    NUVREL_CHECK(delete_master_key_entry(m->vault_id, env.kc()));
    (void)delete_group_key_entry(m->vault_id, env.kc());
    set_mode(**folder, "disabled");
    return {};
}

// Reports the mode from the config without asking the keychain, so it can differ from what
// biometric_enrolled finds.
std::expected<std::string, BiometricError> biometric_status(VaultState& vault) {
    auto folder = current_folder(vault);
    NUVREL_CHECK(folder);
    if (!*folder) return std::unexpected(BiometricError::auth_failed("vault is locked"));
    return read_config(**folder).biometric_mode;
}

}  // namespace nuvrel::vault
