#pragma once
// OpenSSH's bcrypt-based key derivation for passphrase-protected private keys.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "base/secret.hpp"

namespace nuvrel::ssh_keys {

// `length` bytes; refuses an empty passphrase or salt, rounds 0, a length of 0 or above 1024.
std::expected<base::SecretBytes, std::string> bcrypt_pbkdf(std::span<const std::uint8_t> passphrase,
                                                           std::span<const std::uint8_t> salt, std::uint32_t rounds,
                                                           std::size_t length);

}  // namespace nuvrel::ssh_keys
