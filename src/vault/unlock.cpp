#include "vault/unlock.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "crypto/key_files.hpp"
#include "vault/brute_force.hpp"
#include "vault/folders.hpp"
#include "vault/keychain_entries.hpp"
#include "vault/log_targets.hpp"
#include "vault/post_unlock.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::vault {

namespace fs = std::filesystem;

namespace {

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

// The id of a record that reads cleanly. Unlike read_config it never recovers, writes or logs: a
// wrong password must leave the settings as they were.
std::optional<std::string> vault_id_before_unlock(const fs::path& dir) {
    auto text = base::read_file(config_path(dir));
    if (!text || !base::utf8::is_valid(*text)) return std::nullopt;
    auto cfg = parse_config_json(*text);
    if (!cfg) return std::nullopt;
    return cfg->vault_id;
}

using KeyResult = std::expected<base::SecretBytes, crypto::CryptoError>;

// The group key needs only the password and the vault id, so it is derived beside the key file's
// own derivation; an unlock then costs about one derivation instead of two.
class EarlyGroupKey {
public:
    EarlyGroupKey(std::string_view password, std::optional<std::string> vault_id) : id_(std::move(vault_id)) {
        if (!id_) return;
        try {
            worker_ = std::thread([this, password] { result_ = crypto::derive_sync_group_key(password, *id_); });
        } catch (const std::system_error& e) {
            base::log::debug(kCryptoTarget, "group key derived after the key file: no thread ({})", e.what());
        }
    }
    ~EarlyGroupKey() { wait(); }
    EarlyGroupKey(const EarlyGroupKey&) = delete;
    EarlyGroupKey& operator=(const EarlyGroupKey&) = delete;

    void wait() {
        if (worker_.joinable()) worker_.join();
    }
    // The key for `vault_id` when that is the id derived for; none: derive it now.
    std::optional<KeyResult> take(const std::optional<std::string>& vault_id) {
        wait();
        if (!result_ || id_ != vault_id) return std::nullopt;
        std::optional<KeyResult> out = std::move(result_);
        result_.reset();
        return out;
    }

private:
    std::optional<std::string> id_;
    std::optional<KeyResult> result_;
    std::thread worker_;
};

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

    EarlyGroupKey early(password.view(), vault_id_before_unlock(dir));
    auto master = crypto::read_vault_key_file(password.view(), dir / ".securenotes" / "vault.key");
    early.wait();
    if (!master) {
        ticket->failed();
        return std::unexpected(VaultError::from_crypto(master.error()));
    }
    ticket->succeeded();

    VaultConfig cfg = repair_settings(dir, *master);

    // A vault without an id (or whose id changed meanwhile) gets its group key from the repaired record.
    auto early_group = early.take(cfg.vault_id);
    auto group = early_group ? std::move(*early_group)
                             : crypto::derive_sync_group_key(password.view(), cfg.vault_id.value_or(std::string()));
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
