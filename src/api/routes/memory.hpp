#pragma once
// The agent-memory routes under /api/memory.
#include <optional>

#include "api/auth.hpp"
#include "api/http.hpp"
#include "api/router.hpp"

namespace nuvrel::api::routes {

// The reply of a memory route, or none when `m` names no memory route.
std::optional<Response> memory_route(const ApiContext& ctx, const Request& req, const RouteMatch& m,
                                     const AuthInfo& who);

// A text holding what looks like a plaintext credential outside secret blocks: the 422 refusal.
std::optional<Response> refuse_secret_like_content(std::string_view text);

}  // namespace nuvrel::api::routes
