// Which handler serves which route. Each family adds its lines here; a route of the router's
// list without a line answers that it is not available in this build.
#include <array>

#include "api/routes/frame.hpp"
#include "api/routes/pages.hpp"
#include "api/routes/search.hpp"
#include "api/routes/status.hpp"

namespace nuvrel::api {
namespace {

struct Binding {
    std::string_view method;
    std::string_view pattern;
    RouteHandler handler;
};

constexpr Binding kBindings[] = {
    {"GET", "/api/status", api_status},
    {"GET", "/api/pages", api_list_pages},
    {"POST", "/api/pages", api_create_page},
    {"GET", "/api/pages/{path_or_id}", api_get_page},
    {"PUT", "/api/pages/{path_or_id}", api_update_page},
    {"DELETE", "/api/pages/{path_or_id}", api_delete_page},
    {"GET", "/api/search", api_search},
};

}  // namespace

std::optional<RouteHandler> find_route_handler(std::string_view method, std::string_view pattern) {
    for (const auto& b : kBindings)
        if (b.method == method && b.pattern == pattern) return b.handler;
    return std::nullopt;
}

}  // namespace nuvrel::api
