#pragma once
// Opening a vault with the platform's user-presence check and the keychain copies of its keys,
// enrolment, re-verification, switching it off and the mode setting. Errors display as the
// interface shows them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vault/keychain_entries.hpp"
#include "vault/unlock.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::vault {

// Where the biometric commands reach the keychain and the verifier; null: the defaults.
struct BiometricEnv {
    platform::Keychain* keychain = nullptr;
    platform::UserVerifier* verifier = nullptr;
    platform::Keychain& kc() const { return keychain ? *keychain : platform::default_keychain(); }
    platform::UserVerifier& uv() const { return verifier ? *verifier : platform::default_user_verifier(); }
};

bool biometric_available(const BiometricEnv& env);
bool biometric_enrolled(std::string_view vault_dir, const BiometricEnv& env);
std::expected<void, BiometricError> biometric_enroll(VaultState& vault, const std::optional<std::string>& mode,
                                                     const BiometricEnv& env);
// Uses the services' keychain, verifier, search, history, restore-key flag, local API and inbox.
std::expected<void, BiometricError> biometric_unlock(VaultState& vault, std::string_view vault_dir,
                                                     UnlockServices& services);
std::expected<void, BiometricError> biometric_verify(VaultState& vault, const BiometricEnv& env);
std::expected<void, BiometricError> biometric_disable(VaultState& vault, const BiometricEnv& env);
std::expected<std::string, BiometricError> biometric_status(VaultState& vault);

}  // namespace nuvrel::vault
