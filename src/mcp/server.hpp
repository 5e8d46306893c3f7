#pragma once
// `--mcp`: JSON-RPC 2.0 on standard input and output, one message a line, for an AI client that
// starts this program as its child.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/session.hpp"

namespace nuvrel::mcp {

struct JsonRpcReply {
    nlohmann::ordered_json id;  // null when the request had none
    std::optional<nlohmann::ordered_json> result;
    int error_code = 0;
    std::string error_message;
};

// One compact line without the final "\n".
std::string write_jsonrpc_reply(const JsonRpcReply& reply);

// The reply to one input line (line end removed), or none.
std::optional<JsonRpcReply> handle_line(const McpSession& session, std::string_view line);

vault::ClientScope scope_of_token(std::string_view token);

void run_mcp_server();

}  // namespace nuvrel::mcp
