#pragma once
// Where a face of this program reaches the running application's local API: the port and the
// client's token. The command line and the MCP server read the port from the environment by the
// same rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_client/client.hpp"
#include "base/secret.hpp"
#include "vault/api_port.hpp"

namespace nuvrel::api_client {

struct Session {
    std::uint16_t port = vault::kDefaultApiPort;
    base::SecretString token;
};

// An optional "+", then one or more ASCII digits and nothing else, at most 65535 (leading zeros
// allowed, "0" is port 0); unset, not UTF-8 or anything else gives the default port.
std::uint16_t parse_api_port(std::optional<std::string_view> value);
// NUVREL_API_PORT by parse_api_port.
std::uint16_t api_port_from_environment();

// A request to the session's port with its token; the session outlives the request.
Request session_request(const Session& session, Method method, std::string path);

}  // namespace nuvrel::api_client
