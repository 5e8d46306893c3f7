/*
 * Carries a failure of the vault code as one value: a kind plus the payload that kind needs. The
 * static functions build it, all starting from the private `make`, and to_string later reads back
 * the field that matches the kind. A new kind needs an enumerator, a builder and a case in
 * to_string.
 */
#pragma once
// The error of the vault commands; its display text is the reply the interface shows.
#include <cstdint>
#include <optional>
#include <string>

#include "base/io_error.hpp"
#include "crypto/value_cipher.hpp"

namespace nuvrel::vault {

// The fields are public and nothing ties them to `kind`, so building through the static functions
// is what keeps the pair consistent.
struct VaultError {
    enum class Kind {
        VaultAlreadyExists,
        VaultNotFound,
        PasswordTooShort,
        IncorrectPassword,
        TooManyAttempts,
        InvalidConfig,
        Crypto,
        Git,
        Io,
        Json,
        Lock,
        SyncRekey,
        RecoveryKey,
    };
    Kind kind = Kind::Io;
    std::string text;                           // folder, message, git/JSON/sync text, recovery-key write failure
    std::uint64_t seconds = 0;                  // TooManyAttempts
    std::optional<crypto::CryptoError> crypto;  // Crypto
    base::IoError io{};                         // Io
    bool has_text = false;                      // RecoveryKey: with or without a write-failure text

    static VaultError already_exists(std::string folder) { return make(Kind::VaultAlreadyExists, std::move(folder)); }
    static VaultError not_found(std::string folder) { return make(Kind::VaultNotFound, std::move(folder)); }
    static VaultError password_too_short() { return make(Kind::PasswordTooShort, {}); }
    static VaultError incorrect_password() { return make(Kind::IncorrectPassword, {}); }
    static VaultError too_many_attempts(std::uint64_t s) {
        VaultError e = make(Kind::TooManyAttempts, {});
        e.seconds = s;
        return e;
    }
    static VaultError invalid_config(std::string m) { return make(Kind::InvalidConfig, std::move(m)); }
    // Keeps the whole CryptoError, not its text, so the wording is made only when to_string is
    // called. from_io does the same with the IoError. Both take a single error, which lets them
    // serve as the mapping argument of NUVREL_CHECK_MAP.
    static VaultError from_crypto(crypto::CryptoError c) {
        VaultError e = make(Kind::Crypto, {});
        e.crypto = std::move(c);
        return e;
    }
    static VaultError git(std::string m) { return make(Kind::Git, std::move(m)); }
    static VaultError from_io(base::IoError io) {
        VaultError e = make(Kind::Io, {});
        e.io = std::move(io);
        return e;
    }
    static VaultError json(std::string m) { return make(Kind::Json, std::move(m)); }
    static VaultError lock() { return make(Kind::Lock, {}); }
    static VaultError sync_rekey(std::string m) { return make(Kind::SyncRekey, std::move(m)); }
    // Shares its kind with recovery_key_write. Leaving has_text false is what selects the
    // explanation about the vault folder.
    static VaultError recovery_key_inside_vault() { return make(Kind::RecoveryKey, {}); }
    static VaultError recovery_key_write(std::string m) {
        VaultError e = make(Kind::RecoveryKey, std::move(m));
        e.has_text = true;
        return e;
    }

    std::string to_string() const;

private:
    // Payload fields other than `text` keep their defaults; builders that need one set it on the
    // returned value.
    static VaultError make(Kind k, std::string t) {
        VaultError e;
        e.kind = k;
        e.text = std::move(t);
        return e;
    }
};

}  // namespace nuvrel::vault
