#include "vault/unlock.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "crypto/key_files.hpp"
#include "platform/thread_priority.hpp"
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
// Whether they are due: the store is asked last, since without biometric unlock its answer cannot
// matter, and a store that is slow to start would hold up every unlock.
bool keychain_refresh_due(const VaultConfig& cfg, UnlockServices& s) {
    platform::Keychain& kc = s.keychain ? *s.keychain : platform::default_keychain();
    platform::UserVerifier& uv = s.verifier ? *s.verifier : platform::default_user_verifier();
    if (cfg.biometric_mode == "disabled" || !user_verification_available(uv)) return false;
    auto has = has_master_key_entry(cfg.vault_id.value_or(std::string()), kc);
    return has && *has;
}

void refresh_keychain_copies(const VaultConfig& cfg, std::span<const std::uint8_t> master,
                             std::span<const std::uint8_t> group, UnlockServices& s) {
    platform::Keychain& kc = s.keychain ? *s.keychain : platform::default_keychain();
    const std::string id = cfg.vault_id.value_or(std::string());
    if (auto w = write_master_key_entry(id, master, kc); !w)
        base::log::warn(kCryptoTarget, "Failed to refresh keychain master_key: {}", w.error().to_string());
    if (auto w = write_group_key_entry(id, group, kc); !w)
        base::log::warn(kCryptoTarget, "Failed to refresh keychain group_key: {}", w.error().to_string());
}

// The settings as they read cleanly before the unlock. Unlike read_config it never recovers,
// writes or logs: a wrong password must leave the settings as they were.
std::optional<VaultConfig> config_before_unlock(const fs::path& dir) {
    auto text = base::read_file(config_path(dir));
    if (!text || !base::utf8::is_valid(*text)) return std::nullopt;
    auto cfg = parse_config_json(*text);
    if (!cfg) return std::nullopt;
    return std::move(*cfg);
}

using KeyResult = std::expected<base::SecretBytes, crypto::CryptoError>;

// The group key needs only the password and the vault id. When the keychain copies may have to
// follow it before the reply, it is derived beside the key file's own derivation.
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

// What the worker deriving the group key after the reply holds: the cells it may store into and
// what it checks against, all its own, since the unlock and its state may be gone by its end.
struct LateGroupKey {
    std::shared_ptr<PendingGroupKey> pending;
    std::shared_ptr<KeyCell> master_cell;
    std::shared_ptr<KeyCell> group_cell;
    std::uint64_t ticket = 0;
    base::SecretString password;
    std::string vault_id;
    base::SecretBytes master;
};

void derive_late_group_key(const std::shared_ptr<LateGroupKey>& job) {
    auto group = crypto::derive_sync_group_key(job->password.view(), job->vault_id);
    job->password.wipe();
    std::optional<base::SecretBytes> key;
    if (group)
        key = std::move(*group);
    else
        base::log::warn(kCryptoTarget, "Group key not derived after unlock: {}", group.error().to_string());
    (void)finish_group_key(*job->pending, job->ticket, *job->master_cell, job->master, *job->group_cell,
                           std::move(key));
    base::secure_zero(job->master.data(), job->master.capacity());
}

void spawn_late_group_key(const std::shared_ptr<LateGroupKey>& job, UnlockServices& s) {
    try {
        if (s.spawn_group_key)
            s.spawn_group_key([job] { derive_late_group_key(job); });
        else
            // Behind the window, its library's threads too: the derivation takes every core it is
            // given for half a second, while the window waits for its first page list.
            std::thread([job] {
                platform::make_thread_background();
                derive_late_group_key(job);
            }).detach();
        return;
    } catch (const std::system_error& e) {
        base::log::debug(kCryptoTarget, "group key derived before the reply: no thread ({})", e.what());
    }
    derive_late_group_key(job);
}

// The group key is left to a worker, so the reply comes once the master key is open; its readers
// wait for it (VaultState::get_group_key) from the start. The worker starts as the unlock's own
// steps end, however they end: beside them it would take their cores.
class LateGroupKeyStart {
public:
    explicit LateGroupKeyStart(UnlockServices& s) : services_(s) {}
    ~LateGroupKeyStart() {
        if (job_) spawn_late_group_key(job_, services_);
    }
    LateGroupKeyStart(const LateGroupKeyStart&) = delete;
    LateGroupKeyStart& operator=(const LateGroupKeyStart&) = delete;

    void begin(VaultState& vault, base::SecretString password, std::string vault_id, const base::SecretBytes& master) {
        job_ = std::make_shared<LateGroupKey>();
        job_->pending = vault.group_key_pending;
        job_->master_cell = vault.master_key;
        job_->group_cell = vault.group_key;
        job_->ticket = vault.begin_group_key();
        job_->password = std::move(password);
        job_->vault_id = std::move(vault_id);
        job_->master = master;
    }

private:
    UnlockServices& services_;
    std::shared_ptr<LateGroupKey> job_;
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
    NUVREL_CHECK(check_vault_dir(dir));

    base::Clock& clock = vault.clock();
    load_brute_force(vault.brute_force, dir, clock);
    auto ticket = password_attempt_gate(vault.brute_force, clock);
    NUVREL_CHECK(ticket);

    // Only while biometric unlock may be on can the keychain copies need the group key before the reply.
    const std::optional<VaultConfig> before = config_before_unlock(dir);
    std::optional<std::string> early_id;
    if (before && before->biometric_mode != "disabled") early_id = before->vault_id;
    EarlyGroupKey early(password.view(), early_id);
    auto master = crypto::read_vault_key_file(password.view(), dir / ".securenotes" / "vault.key");
    early.wait();
    if (!master) {
        ticket->failed();
        return std::unexpected(VaultError::from_crypto(master.error()));
    }
    ticket->succeeded();

    VaultConfig cfg = repair_settings(dir, *master);
    const std::string vault_id = cfg.vault_id.value_or(std::string());

    // A vault without an id (or whose id changed meanwhile) gets its group key from the repaired record.
    std::optional<KeyResult> group = early.take(cfg.vault_id);
    const bool refresh = keychain_refresh_due(cfg, services);
    if (!group && refresh) group = crypto::derive_sync_group_key(password.view(), vault_id);
    if (group && !*group) return std::unexpected(VaultError::from_crypto(group->error()));
    if (refresh) refresh_keychain_copies(cfg, *master, **group, services);

    const std::optional<fs::path> previous = vault.get_vault_path();
    LateGroupKeyStart late(services);
    if (group) {
        password.wipe();
        NUVREL_CHECK(vault.set_master_key(std::move(*master)));
        NUVREL_CHECK(vault.set_group_key(std::move(**group)));
    } else {
        NUVREL_CHECK(vault.set_master_key(*master));
        late.begin(vault, std::move(password), vault_id, *master);
        base::secure_zero(master->data(), master->capacity());
    }
    NUVREL_CHECK(vault.set_vault_path(dir));

    // The previous vault's inbox watcher belongs to that folder: lower its flag so this vault's
    // own watcher can start.
    if (previous && *previous != dir && services.inbox_running) services.inbox_running->store(false);

    run_post_unlock(vault, dir, cfg, services);
    return {};
}

}  // namespace nuvrel::vault
