#pragma once
// The operating system's credential store: one secret text per (application identifier, entry
// name). On Linux this is the Secret Service; a store that cannot be reached is an error, never a
// file in the clear.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace nuvrel::platform {

// The store's own message, as it words it.
struct KeychainError {
    std::string message;
    bool operator==(const KeychainError&) const = default;
};

class Keychain {
public:
    virtual ~Keychain() = default;
    // None when the store holds no such entry.
    virtual std::expected<std::optional<base::SecretString>, KeychainError> get(std::string_view entry) = 0;
    // Replaces any previous value of the entry.
    virtual std::expected<void, KeychainError> set(std::string_view entry, std::string_view secret) = 0;
    // True when an entry was removed, false when there was none.
    virtual std::expected<bool, KeychainError> remove(std::string_view entry) = 0;
};

// The Secret Service, addressed with service = the application identifier and entry = the name.
// It never prompts: a locked or missing default collection is reported as an error.
Keychain& secret_service_keychain();

// What the vault's keychain entries use: the Secret Service, unless a test build put another
// store in its place.
Keychain& default_keychain();

// Test builds only; null restores the Secret Service.
void set_default_keychain_for_test(Keychain* keychain);

}  // namespace nuvrel::platform
