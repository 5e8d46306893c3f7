#pragma once
// Re-wrapping the master key under a new master password, confirming the password, and the one
// lock every rewrite of `vault.key` holds from its read to its replacement.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "base/file_lock.hpp"
#include "base/secret.hpp"
#include "platform/keychain.hpp"
#include "vault/vault_error.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::vault {

// Held from the read of `vault.key` to its rewrite, in this process and across processes, so two
// changes never both succeed with only the last password opening the file.
class KeyFileLock {
public:
    static std::expected<KeyFileLock, VaultError> acquire(const std::filesystem::path& vault_dir);

private:
    KeyFileLock(std::unique_lock<std::mutex> in_process, base::FileLock across)
        : in_process_(std::move(in_process)), across_(std::move(across)) {}
    std::unique_lock<std::mutex> in_process_;
    base::FileLock across_;
};

struct PasswordChangeServices {
    platform::Keychain* keychain = nullptr;  // null: the default store
    // Re-keys hosted sync under the new group key; the error is the sync error's text.
    std::function<std::expected<void, std::string>()> notify_password_changed;
};

std::expected<void, VaultError> change_master_password(VaultState& vault, base::SecretString old_password,
                                                       base::SecretString new_password,
                                                       const PasswordChangeServices& services);

std::expected<void, VaultError> verify_password(VaultState& vault, base::SecretString password);

}  // namespace nuvrel::vault
