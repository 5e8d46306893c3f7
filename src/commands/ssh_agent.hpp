#pragma once
// Starting the SSH agent from a command: the manual start and the one after unlock.
#include <expected>
#include <string>

#include "commands/call.hpp"

namespace nuvrel::commands {

// The socket's path once it listens, or "cannot create pipe {}: {}".
std::expected<std::string, std::string> start_ssh_agent_with_desktop_host(Call& c);

}  // namespace nuvrel::commands
