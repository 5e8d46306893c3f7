#pragma once
// The route table and the layers every request passes: guard, then either the token layer and
// the route, a public route, or the fallback.
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "api/auth.hpp"
#include "api/host.hpp"
#include "api/http.hpp"

namespace nuvrel::api {

struct RouteInput;  // api/routes/frame.hpp
using RouteHandler = Response (*)(const RouteInput&);

// One route: a method and a path pattern ("{name}" a parameter segment), the handler serving
// it (none: answered 501 "not available in this build"), and whether it lies outside the
// token layer.
struct RouteRow {
    std::string_view method;
    std::string_view pattern;
    RouteHandler handler = nullptr;
    bool is_public = false;
};
// Every route of the local API (routes/table.cpp).
std::span<const RouteRow> route_table();

struct RouteMatch {
    enum class Kind { Route, MethodNotAllowed, Fallback };
    Kind kind = Kind::Fallback;
    bool is_public = false;
    std::string pattern;                        // the matched route's path, e.g. "/api/pages/{path_or_id}"
    RouteHandler handler = nullptr;             // of the row serving the method; none when not built
    std::map<std::string, std::string> params;  // percent-decoded
    bool bad_param = false;                     // a parameter that is not UTF-8 or holds NUL
};

// `path` as received, without query. HEAD is served by a GET route.
RouteMatch match_route(std::string_view method, std::string_view path);
// The same match with every pattern split first: the reference match_route is tested against.
RouteMatch match_route_by_splitting(std::string_view method, std::string_view path);

// The shared context of one server run.
struct ApiContext {
    std::shared_ptr<ApiHost> host;
};

// The whole request handler; a reply may wait for the user's approval (see ParkedRequest).
LayerReply handle_api_request(const ApiContext& ctx, const Request& req);

}  // namespace nuvrel::api
