#pragma once
// The token layer in front of every route but pairing: identifies the client, names the action,
// applies the host's policy, the secret-read limit and the approval rule, then writes the
// access-log line whatever the outcome.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/host.hpp"
#include "api/http.hpp"
#include "vault/clients.hpp"

namespace nuvrel::api {

struct AuthInfo {
    std::string client_id;
    std::string client_name;
    std::optional<std::string> kind;
    vault::ClientScope scope = vault::ClientScope::Notes;
    std::vector<std::string> namespaces;
};

// The last client whose hash matches; every entry is compared, in constant time per entry.
std::optional<vault::ClientToken> find_client_by_token(const std::vector<vault::ClientToken>& clients,
                                                       std::string_view token);

using Handler = std::function<Response(const AuthInfo&)>;
Response api_auth_middleware(ApiHost& host, const Request& req, const Handler& next);

}  // namespace nuvrel::api
