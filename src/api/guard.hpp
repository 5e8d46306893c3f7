#pragma once
// The outermost layer: only the loopback host names, and only browser extensions as origins.
#include <optional>
#include <string_view>

#include "api/http.hpp"

namespace nuvrel::api {

bool is_allowed_host(std::string_view host);
// Both checks of the guard over the request's Host, Origin and target.
bool host_origin_allowed(const Request& req);

}  // namespace nuvrel::api
