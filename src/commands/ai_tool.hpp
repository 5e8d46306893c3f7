#pragma once
// The configuration entry that starts this program as an AI tool's MCP server.
#include <nlohmann/json.hpp>
#include <string>

namespace nuvrel::commands {

// `"nuvrel": {...}` with the entry indented to sit inside an "mcpServers" object.
std::string mcp_snippet(const nlohmann::ordered_json& entry);

}  // namespace nuvrel::commands
