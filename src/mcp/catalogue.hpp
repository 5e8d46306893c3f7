#pragma once
// The tools an MCP client may call, with descriptions written for the agent and the argument
// schemas; the agent has nothing else to go on, so every text here is interface.
#include <nlohmann/json.hpp>

namespace nuvrel::mcp {

// {"tools": [...]}: the ten tools that work without the local API, or all 27 with a token.
nlohmann::ordered_json list_mcp_tools(bool has_token);

}  // namespace nuvrel::mcp
