#include "vault/vault_state.hpp"

namespace nuvrel::vault {

VaultState::VaultState(base::Clock& clock) : clock_(&clock) {}

void wipe_key(std::optional<base::SecretBytes>& slot) noexcept {
    if (!slot) return;
    base::secure_zero(slot->data(), slot->capacity());
    slot.reset();
}

std::optional<std::filesystem::path> VaultState::get_vault_path() {
    auto r = vault_path.with([](std::optional<std::filesystem::path>& p) { return p; });
    return r ? *r : std::nullopt;
}

namespace {
std::optional<base::SecretBytes> copy_key(KeyCell& cell) {
    auto r = cell.with([](std::optional<base::SecretBytes>& k) { return k; });
    if (!r) return std::nullopt;
    return std::move(*r);
}
std::expected<void, VaultError> store_key(KeyCell& cell, base::SecretBytes key) {
    bool ok = cell.with([&](std::optional<base::SecretBytes>& k) {
        wipe_key(k);
        k = std::move(key);
    });
    if (!ok) {
        base::secure_zero(key.data(), key.capacity());
        return std::unexpected(VaultError::lock());
    }
    return {};
}
}  // namespace

std::optional<base::SecretBytes> VaultState::get_master_key() {
    return copy_key(*master_key);
}
std::optional<base::SecretBytes> VaultState::get_group_key() {
    return copy_key(*group_key);
}

void VaultState::record_activity(ClockCell& field) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
    std::uint64_t v = s < 0 ? 0 : static_cast<std::uint64_t>(s);
    field.with([&](std::uint64_t& t) { t = v; });
}

std::uint64_t VaultState::read_activity(ClockCell& field) {
    auto r = field.with([](std::uint64_t& t) { return t; });
    return r ? *r : 0;
}

std::expected<void, VaultError> VaultState::set_master_key(base::SecretBytes key) {
    return store_key(*master_key, std::move(key));
}
std::expected<void, VaultError> VaultState::set_group_key(base::SecretBytes key) {
    return store_key(*group_key, std::move(key));
}

std::expected<void, VaultError> VaultState::clear_keys() {
    bool a = master_key->with([](std::optional<base::SecretBytes>& k) { wipe_key(k); });
    bool b = group_key->with([](std::optional<base::SecretBytes>& k) { wipe_key(k); });
    if (!a || !b) return std::unexpected(VaultError::lock());
    return {};
}

std::expected<void, VaultError> VaultState::set_vault_path(std::filesystem::path dir) {
    bool ok = vault_path.with([&](std::optional<std::filesystem::path>& p) { p = std::move(dir); });
    if (!ok) return std::unexpected(VaultError::lock());
    return {};
}

}  // namespace nuvrel::vault
