/*
 * Checks or changes the master password against the vault's key file, passing the brute-force gate
 * first and reporting the outcome on its ticket. A change writes the same master key back under
 * the new password, whereas the group key is derived anew from that password and the vault id.
 * Keychain copies, the group key in memory and the sync chain are then updated in that order.
 */
#include "vault/password.hpp"

#include "base/expected.hpp"
#include "base/log.hpp"
#include "crypto/key_files.hpp"
#include "vault/brute_force.hpp"
#include "vault/init.hpp"
#include "vault/keychain_entries.hpp"
#include "vault/log_targets.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::vault {

namespace fs = std::filesystem;

namespace {

// One mutex serves the whole process, so password changes on different vaults also wait for each
// other.
std::mutex& key_file_mutex() {
    static std::mutex m;
    return m;
}

// The open vault's folder, or the error these commands reply.
std::expected<fs::path, VaultError> open_folder(VaultState& vault) {
    auto r = vault.vault_path.with([](std::optional<fs::path>& p) { return p; });
    if (!r) return std::unexpected(VaultError::lock());
    if (!*r) return std::unexpected(VaultError::not_found("no vault open"));
    return **r;
}

fs::path key_file(const fs::path& dir) {
    return dir / ".securenotes" / "vault.key";
}

}  // namespace

// The mutex orders threads of this process, and the file lock keeps out other processes. If the
// file lock fails, returning releases the mutex.
std::expected<KeyFileLock, VaultError> KeyFileLock::acquire(const fs::path& vault_dir) {
    std::unique_lock in_process(key_file_mutex());
    auto across = base::FileLock::acquire(vault_dir / ".securenotes" / "vault.key.lock");
    NUVREL_CHECK_MAP(across, VaultError::from_io);
    return KeyFileLock(std::move(in_process), std::move(*across));
}

std::expected<void, VaultError> change_master_password(VaultState& vault, base::SecretString old_password,
                                                       base::SecretString new_password,
                                                       const PasswordChangeServices& s) {
    // Counts code points, not bytes: eleven "é" take 22 bytes in UTF-8 and are still too short.
    // Being ahead of the gate, this refusal uses no attempt.
    if (count_code_points(new_password.view()) < 12) return std::unexpected(VaultError::password_too_short());
    base::Clock& clock = vault.clock();
    auto ticket = password_attempt_gate(vault.brute_force, clock);
    NUVREL_CHECK(ticket);
    auto dir = open_folder(vault);
    NUVREL_CHECK(dir);

    {
        // Held across both the read and the write, so no other holder of this lock can replace the
        // file in between. It is released before the keychain and sync work.
        auto lock = KeyFileLock::acquire(*dir);
        NUVREL_CHECK(lock);
        auto master = crypto::read_vault_key_file(old_password.view(), key_file(*dir));
        old_password.wipe();
        if (!master) {
            ticket->failed();
            return std::unexpected(VaultError::from_crypto(master.error()));
        }
        if (auto w = crypto::write_vault_key_file(new_password.view(), *master, key_file(*dir)); !w) {
            ticket->failed();
            return std::unexpected(VaultError::from_crypto(w.error()));
        }
    }
    // From here the new password is in force, and no later error undoes that.
    ticket->succeeded();

    VaultConfig cfg = read_config(*dir);
    const std::string vault_id = cfg.vault_id.value_or(std::string());
    auto group = crypto::derive_sync_group_key(new_password.view(), vault_id);
    new_password.wipe();
    NUVREL_CHECK_MAP(group, VaultError::from_crypto);

    if (cfg.biometric_mode != "disabled") {
        platform::Keychain& kc = s.keychain ? *s.keychain : platform::default_keychain();
        // The master key itself has not changed, so the copy in memory can refresh the entry; with
        // no key held, that step is skipped.
        if (auto master = vault.get_master_key()) {
            if (auto w = write_master_key_entry(vault_id, *master, kc); !w)
                base::log::warn(kCryptoTarget, "Password changed but keychain master_key not refreshed: {}",
                                w.error().to_string());
        }
        if (auto w = write_group_key_entry(vault_id, *group, kc); !w)
            base::log::warn(kCryptoTarget, "Password changed but keychain group_key not refreshed: {}",
                            w.error().to_string());
    }
    // Comes after the keychain write because it moves the group key away.
    NUVREL_CHECK(vault.set_group_key(std::move(*group)));

    if (s.notify_password_changed) {
        if (auto n = s.notify_password_changed(); !n) {
            base::log::error(kCryptoTarget, "password changed but the sync chain could not be re-keyed: {}", n.error());
            return std::unexpected(VaultError::sync_rekey(n.error()));
        }
    }
    return {};
}

std::expected<void, VaultError> verify_password(VaultState& vault, base::SecretString password) {
    auto ticket = password_attempt_gate(vault.brute_force, vault.clock());
    NUVREL_CHECK(ticket);
    auto dir = open_folder(vault);
    NUVREL_CHECK(dir);
    auto master = crypto::read_vault_key_file(password.view(), key_file(*dir));
    password.wipe();
    if (!master) {
        ticket->failed();
        return std::unexpected(VaultError::incorrect_password());
    }
    ticket->succeeded();
    return {};
}

}  // namespace nuvrel::vault
