#pragma once
// The memory guide and memory pages as resources, and the three session prompts.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "mcp/session.hpp"

namespace nuvrel::mcp {

struct RpcError {
    int code = 0;
    std::string message;
};
using MethodResult = std::expected<nlohmann::ordered_json, RpcError>;

nlohmann::ordered_json list_resources(const McpSession& s);
nlohmann::ordered_json list_resource_templates();
MethodResult read_resource(const McpSession& s, const nlohmann::ordered_json& params);
nlohmann::ordered_json list_prompts();
MethodResult get_prompt(const McpSession& s, const nlohmann::ordered_json& params);

// "%XX" back to bytes; a "%" without two hex digits stays; the result must be UTF-8.
std::optional<std::string> uri_decode(std::string_view text);

}  // namespace nuvrel::mcp
