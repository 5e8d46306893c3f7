#pragma once
// The token layer in front of every route but pairing: identifies the client, names the action,
// applies the host's policy, the secret-read limit and the approval rule, then writes the
// access-log line whatever the outcome.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/approvals.hpp"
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

using Handler = std::function<Response(const AuthInfo&)>;

// A request that waits for the user's answer. The server asks without holding a thread, then
// runs `resume` (the route and the access-log line) on the blocking pool. `resume` may refer to
// the request, which the server keeps until the reply is written.
struct ParkedRequest {
    ApprovalQuestion question;
    std::function<Response(bool approved)> resume;
};
using LayerReply = std::variant<Response, ParkedRequest>;

LayerReply api_auth_middleware(ApiHost& host, const Request& req, Handler next);

}  // namespace nuvrel::api
