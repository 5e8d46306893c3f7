#include "vault/unlock.hpp"

#include "base/log.hpp"
#include "crypto/key_files.hpp"
#include "vault/brute_force.hpp"
#include "vault/folders.hpp"
#include "vault/keychain_entries.hpp"
#include "vault/post_unlock.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCryptoTarget = "nuvrel_lib::commands::crypto";

// Step 9: while biometric unlock is on, the keychain copies follow the keys that opened the vault.
void refresh_keychain_copies(const VaultConfig& cfg, std::span<const std::uint8_t> master,
                             std::span<const std::uint8_t> group, UnlockServices& s) {
    platform::Keychain& kc = s.keychain ? *s.keychain : platform::default_keychain();
    platform::UserVerifier& uv = s.verifier ? *s.verifier : platform::default_user_verifier();
    // The store is asked last: without biometric unlock its answer cannot matter, and a store that
    // is slow to start would hold up every unlock.
    if (cfg.biometric_mode == "disabled" || !user_verification_available(uv)) return;
    const std::string id = cfg.vault_id.value_or(std::string());
    auto has = has_master_key_entry(id, kc);
    if (!has || !*has) return;
    if (auto w = write_master_key_entry(id, master, kc); !w)
        base::log::warn(kCryptoTarget, "Failed to refresh keychain master_key: {}", w.error().to_string());
    if (auto w = write_group_key_entry(id, group, kc); !w)
        base::log::warn(kCryptoTarget, "Failed to refresh keychain group_key: {}", w.error().to_string());
}

}  // namespace

VaultConfig repair_settings(const fs::path& dir, std::span<const std::uint8_t> master_key) {
    VaultConfig cfg = read_config(dir);
    const bool had_id = cfg.vault_id.has_value();
    (void)ensure_vault_id(cfg);
    const std::string computed = crypto::vault_key_verifier(master_key);
    bool kept = false;
    if (!cfg.master_key_verify) {
        cfg.master_key_verify = computed;
    } else if (crypto::bytes_equal_constant_time(base::as_bytes(*cfg.master_key_verify), base::as_bytes(computed))) {
        kept = true;
    } else {
        cfg.master_key_verify = computed;
        base::log::warn(kCryptoTarget,
                        "config.json held a master_key_verify from another key; replaced it with the hash of the key "
                        "that opened this vault. If sync or biometrics were set up while it was wrong, the vault id "
                        "may be wrong too");
    }
    if (!(had_id && kept)) (void)write_config(dir, cfg);
    return cfg;
}

std::expected<void, VaultError> unlock_with_password(VaultState& vault, base::SecretString password,
                                                     std::string_view vault_dir_text, UnlockServices& services) {
    const fs::path dir = expand_tilde(vault_dir_text);
    if (auto c = check_vault_dir(dir); !c) return std::unexpected(c.error());

    base::Clock& clock = vault.clock();
    load_brute_force(vault.brute_force, dir, clock);
    auto ticket = password_attempt_gate(vault.brute_force, clock);
    if (!ticket) return std::unexpected(ticket.error());

    auto master = crypto::read_vault_key_file(password.view(), dir / ".securenotes" / "vault.key");
    if (!master) {
        ticket->failed();
        return std::unexpected(VaultError::from_crypto(master.error()));
    }
    ticket->succeeded();

    VaultConfig cfg = repair_settings(dir, *master);

    auto group = crypto::derive_sync_group_key(password.view(), cfg.vault_id.value_or(std::string()));
    password.wipe();
    if (!group) return std::unexpected(VaultError::from_crypto(group.error()));

    refresh_keychain_copies(cfg, *master, *group, services);

    const std::optional<fs::path> previous = vault.get_vault_path();
    if (auto s = vault.set_master_key(std::move(*master)); !s) return std::unexpected(s.error());
    if (auto s = vault.set_group_key(std::move(*group)); !s) return std::unexpected(s.error());
    if (auto s = vault.set_vault_path(dir); !s) return std::unexpected(s.error());

    // The previous vault's inbox watcher belongs to that folder: lower its flag so this vault's
    // own watcher can start.
    if (previous && *previous != dir && services.inbox_running) services.inbox_running->store(false);

    run_post_unlock(vault, dir, cfg, services);
    return {};
}

}  // namespace nuvrel::vault
