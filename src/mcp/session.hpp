#pragma once
// One MCP session: the project's namespace and, when a token was given, the way to the running
// application's local API. Built once at start-up, only read afterwards.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api_client/client.hpp"
#include "api_client/session.hpp"
#include "memory/namespace.hpp"
#include "vault/clients.hpp"

namespace nuvrel::mcp {

struct ApiConnection {
    api_client::Session session;
    vault::ClientScope scope = vault::ClientScope::Notes;
};

struct McpSession {
    memory::NamespaceResolution ns;
    std::optional<ApiConnection> connection;
};

using Outcome = std::expected<nlohmann::ordered_json, std::string>;

inline constexpr std::string_view kNotConnected =
    "Vault not connected. Set NUVREL_API_TOKEN to a token from Settings > API in the desktop app.";

// The local API, 30 s per request, the reply rule applied.
Outcome api_get(const ApiConnection& c, std::string path);
Outcome api_send(const ApiConnection& c, api_client::Method method, std::string path,
                 const nlohmann::ordered_json& body, std::optional<std::string> if_match = {});
Outcome api_delete(const ApiConnection& c, std::string path);

std::expected<std::string, std::string> resolve_namespace_argument(const McpSession& s,
                                                                   const nlohmann::ordered_json& args);
// The answer of tools/call to the tool the client names.
Outcome dispatch_tool_call(const McpSession& s, std::string_view name, const nlohmann::ordered_json& args);

nlohmann::ordered_json namespace_json(const memory::NamespaceResolution& r);

}  // namespace nuvrel::mcp
