#pragma once
// Names each request by a dotted action, finds what it addresses, and tells which actions read
// or change secret material. Pure functions of the method, the path and the client's scope.
#include <optional>
#include <string>
#include <string_view>

#include "vault/clients.hpp"

namespace nuvrel::api {

// `path` as received, escapes untouched, without query.
std::string_view classify_api_action(std::string_view method, std::string_view path);
std::string request_target(std::string_view path);
std::string policy_target(std::string_view request_target);
bool is_sensitive_action(std::string_view action, vault::ClientScope scope);
bool needs_approval(std::string_view action, vault::ClientScope scope, const std::optional<std::string>& mode);

}  // namespace nuvrel::api
