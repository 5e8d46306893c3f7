#pragma once
// `tokens`: the vault's named API clients and the command line's own keychain entry, straight
// on the files, without the desktop application.
#include <expected>
#include <string>

#include "cli/record.hpp"
#include "platform/keychain.hpp"

namespace nuvrel::cli {

std::expected<void, std::string> tokens_command(const cmd::TokensCommand& command,
                                                platform::Keychain& keychain = platform::default_keychain());

}  // namespace nuvrel::cli
