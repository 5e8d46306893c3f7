#pragma once
// The account token: the bearer credential of the account and sync service and the key of its
// HMAC request signature. It lives sealed under the master key in ".securenotes/account-token"
// (owner-only, one "enc:v1:" value), never in the settings: the settings record does not carry
// it, so every settings write would drop it, and it would lie there in clear. A clear
// `account_token` that an older config.json still holds is moved into the sealed file by the
// first read.
// Every reader of the token goes through here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "base/secret.hpp"

namespace nuvrel::vault {

struct AccountTokenError {
    enum class Kind { Io, Json, Crypto };
    Kind kind = Kind::Io;
    base::IoError io{};  // Io
    std::string text;    // Json: the reader's message; Crypto: the cipher's text
};

std::filesystem::path account_token_path(const std::filesystem::path& vault_dir);

// None: neither the sealed file nor config.json holds a token (a config.json member that is
// not a string counts as none). config.json unreadable or not JSON: Io or Json.
std::expected<std::optional<base::SecretString>, AccountTokenError> read_account_token(
    const std::filesystem::path& vault_dir, std::span<const std::uint8_t> master_key);

// Replaces the sealed file atomically.
std::expected<void, AccountTokenError> write_account_token(const std::filesystem::path& vault_dir,
                                                           std::span<const std::uint8_t> master_key,
                                                           std::string_view token);

}  // namespace nuvrel::vault
