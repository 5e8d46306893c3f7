#pragma once
// The configuration entry that starts this program as an AI tool's MCP server.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

namespace nuvrel::api_client {

// {type?, command, args, env}: "type" "stdio" only when asked for; NUVREL_API_PORT only when the
// port is not the default one, so a moved server stays reachable.
nlohmann::ordered_json build_mcp_server_entry(bool without_type, const std::filesystem::path& exe,
                                              std::string_view token, std::uint16_t port);

}  // namespace nuvrel::api_client
