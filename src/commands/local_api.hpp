#pragma once
// Starting the local API server from a command: the manual start and the one after unlock.
#include <cstdint>
#include <expected>
#include <string>

#include "api/server.hpp"
#include "commands/call.hpp"

namespace nuvrel::commands {

std::expected<api::StartedServer, std::string> start_api_server(Call& c, std::uint16_t port);

}  // namespace nuvrel::commands
