#pragma once
// The configuration entry that starts this program as an AI tool's MCP server.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace nuvrel::api_client {

// {type?, command, args, env}: "type" "stdio" only when asked for; NUVREL_API_PORT only when the
// port is not the default one, so a moved server stays reachable.
nlohmann::ordered_json build_mcp_server_entry(bool without_type, const std::filesystem::path& exe,
                                              std::string_view token, std::uint16_t port);

// The port an entry names: the one the running local API is bound to (`bound`, 0 when none
// runs), else the settings' port, where the API binds when it starts. A setting of 0 lets the
// system pick at each start, so with no API running there is no port to name: an error.
std::expected<std::uint16_t, std::string> mcp_entry_port(std::uint16_t bound, std::uint16_t setting);

// With a setting of 0, the port of the running local API that serves the vault whose client
// `client_id` holds `token`: the port the command line reaches the API on (NUVREL_API_PORT),
// when its status route names that client. 0 when it does not, or when the setting names the port.
std::uint16_t running_api_port(std::uint16_t setting, std::string_view token, std::string_view client_id);

}  // namespace nuvrel::api_client
