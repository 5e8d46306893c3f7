/*
 * Turns a VaultError into the sentence the user reads, choosing the wording by `kind` and filling
 * it from the one payload field that belongs to that kind.
 */
#include "vault/vault_error.hpp"

#include <fmt/format.h>

namespace nuvrel::vault {

std::string VaultError::to_string() const {
    switch (kind) {
        case Kind::VaultAlreadyExists:
            return fmt::format("vault already exists at {}", text);
        case Kind::VaultNotFound:
            return fmt::format("vault not found at {}", text);
        case Kind::PasswordTooShort:
            return "password too short: minimum 12 characters required";
        case Kind::IncorrectPassword:
            return "incorrect password";
        case Kind::TooManyAttempts:
            // With seconds = 30 this reads "wait 30 seconds".
            return fmt::format("too many failed attempts \u2014 wait {} seconds", seconds);
        case Kind::InvalidConfig:
            return fmt::format("invalid config: {}", text);
        case Kind::Crypto:
            // The payload is optional, so an error of this kind built without one gives just the
            // prefix instead of dereferencing an empty value.
            return fmt::format("crypto error: {}", crypto ? crypto->to_string() : std::string());
        case Kind::Git:
            return fmt::format("git error: {}", text);
        case Kind::Io:
            return fmt::format("I/O error: {}", io.to_string());
        case Kind::Json:
            return fmt::format("JSON error: {}", text);
        case Kind::Lock:
            return "internal lock error";
        case Kind::SyncRekey:
            return fmt::format(
                "Your password was changed. Sync could not be re-keyed under it ({}). Open Sync settings and use "
                "Force Push to publish a fresh snapshot.",
                text);
        case Kind::RecoveryKey:
            // The flag is tested and not the text, so a write failure with an empty message is
            // still reported as a write failure and not as a wrong location.
            if (has_text) return fmt::format("could not write the recovery key: {}", text);
            return "a recovery key must not be saved inside the vault it unlocks: anything in the vault folder is "
                   "committed to its version history and copied to every synced device, so the key would travel "
                   "with the data it protects";
    }
    // Reached only when `kind` holds a value outside the enum; each named kind returns above.
    return {};
}

}  // namespace nuvrel::vault
