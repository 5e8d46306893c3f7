#pragma once
// The serve key file: a second copy of the vault's master key, wrapped under a passphrase of
// its own, and the passphrase itself, taken from the environment.
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>

#include "base/secret.hpp"

namespace nuvrel::serve {

inline constexpr const char* kPassphraseVar = "NUVREL_SERVE_PASSPHRASE";

// The passphrase exactly as given; the variable is gone from the environment once this returns
// whatever the outcome.
std::expected<base::SecretString, std::string> read_serve_passphrase();

// `serve init-key`: the vault password is the first line of `input`, typed without echo after a
// prompt on standard error when `input` is a terminal; writes `out` and the closing line on
// standard error.
std::expected<void, std::string> serve_init_key(const std::filesystem::path& vault, const std::filesystem::path& out,
                                                std::FILE* input = stdin);

}  // namespace nuvrel::serve
