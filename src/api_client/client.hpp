#pragma once
// The loopback HTTP client that the command line and the MCP server use to reach the running
// application's local API: one blocking request per call over a connection kept per thread, 30 s
// for the whole exchange, no proxy, no redirects. The token is sent only after the connection is
// known to end at a program of our own user (checked once per new connection).
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vault/api_port.hpp"

namespace nuvrel::api_client {

enum class Method { Get, Post, Put, Delete };

struct Request {
    Method method = Method::Get;
    std::uint16_t port = vault::kDefaultApiPort;
    std::string path;                     // "/api/...", components already url_encode()d
    std::string_view token;               // sent as "Bearer {token}"
    std::optional<std::string> body;      // compact JSON, sent as application/json
    std::optional<std::string> if_match;  // sent unchanged
    long timeout_seconds = 30;            // the whole exchange
};

struct Reply {
    long status = 0;
    std::string body;
    std::optional<std::string> read_error;  // the status arrived, the body did not
};

struct SendError {
    // The connection ends at another user's socket; nothing was sent.
    bool foreign_listener = false;
    // "Request failed: {client's text}", or for a foreign listener
    // "Request failed: 127.0.0.1:{port} is served by another user's program; the token was not sent".
    std::string message;
};

std::expected<Reply, SendError> send(const Request& request);

// The reply rule: a 2xx body parsed as JSON, else "Reading the response failed: {}",
// "Parse failed: {}", "API error {status}" or "API error {status}: {trimmed body}"; a 401 adds
// the sentence naming the token (by its hint when one is given) and the repair advice.
std::expected<nlohmann::ordered_json, std::string> api_error_message(const Reply& reply,
                                                                     std::optional<std::string_view> token);

// send() then the reply rule; a DELETE answered 204 gives {"deleted": true}.
std::expected<nlohmann::ordered_json, SendError> call(const Request& request,
                                                      std::optional<std::string_view> token_for_hint = {});

// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
std::string status_text(long status);

// RFC 3986 unreserved bytes kept, every other byte as %XX (upper-case).
std::string url_encode(std::string_view text);

}  // namespace nuvrel::api_client
