#include "api/router.hpp"

#include <array>
#include <vector>

#include "api/auth.hpp"
#include "api/errors.hpp"
#include "api/guard.hpp"
#include "api/routes/frame.hpp"
#include "api/routes/pair.hpp"
#include "base/utf8.hpp"

namespace nuvrel::api {
namespace {

struct Route {
    std::string_view method;
    std::string_view pattern;
};

// In registration order; the last one is public.
constexpr std::array<Route, 52> kRoutes{{
    {"GET", "/api/status"},
    {"GET", "/api/pages"},
    {"POST", "/api/pages"},
    {"PATCH", "/api/pages/{path_or_id}/secret/rename"},
    {"GET", "/api/pages/{path_or_id}/secret"},
    {"PATCH", "/api/pages/{path_or_id}/secret"},
    {"DELETE", "/api/pages/{path_or_id}/secret"},
    {"PATCH", "/api/pages/{path_or_id}/move"},
    {"PATCH", "/api/pages/{path_or_id}/title"},
    {"PATCH", "/api/pages/{path_or_id}/tags"},
    {"PATCH", "/api/pages/{path_or_id}/pin"},
    {"PATCH", "/api/pages/{path_or_id}/archive"},
    {"GET", "/api/pages/{path_or_id}"},
    {"PUT", "/api/pages/{path_or_id}"},
    {"DELETE", "/api/pages/{path_or_id}"},
    {"GET", "/api/search"},
    {"GET", "/api/folders"},
    {"POST", "/api/folders"},
    {"PATCH", "/api/folders/{name}"},
    {"DELETE", "/api/folders/{name}"},
    {"POST", "/api/generate/password"},
    {"POST", "/api/generate/passphrase"},
    {"POST", "/api/generate/memorable"},
    {"POST", "/api/generate/pin"},
    {"GET", "/api/generate/uuid"},
    {"POST", "/api/generate/strength"},
    {"POST", "/api/generate/bulk"},
    {"GET", "/api/memory"},
    {"POST", "/api/memory/cleanup"},
    {"GET", "/api/memory/search"},
    {"GET", "/api/memory/{namespace}"},
    {"PUT", "/api/memory/{namespace}"},
    {"POST", "/api/memory/{namespace}/bulk"},
    {"POST", "/api/memory/{namespace}/{title}/append"},
    {"POST", "/api/memory/{namespace}/{title}/verify"},
    {"POST", "/api/memory/{namespace}/{title}/compact"},
    {"POST", "/api/memory/{namespace}/bootstrap"},
    {"GET", "/api/secrets"},
    {"POST", "/api/secrets"},
    {"GET", "/api/audit/secrets"},
    {"GET", "/api/audit/rotation"},
    {"POST", "/api/browser/login/{page_or_job}"},
    {"GET", "/api/browser/login/{page_or_job}"},
    {"GET", "/api/browser/jobs"},
    {"GET", "/api/ssh/identities"},
    {"GET", "/api/passkeys"},
    {"POST", "/api/passkeys/{rp_id}/register"},
    {"POST", "/api/passkeys/{rp_id}/authenticate"},
    {"POST", "/api/browser/jobs/{job_id}/result"},
    {"GET", "/api/memory/{namespace}/{title}"},
    {"DELETE", "/api/memory/{namespace}/{title}"},
    {"POST", "/api/pair"},
}};
constexpr std::string_view kPublicPattern = "/api/pair";

std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.starts_with('/')) return out;
    path.remove_prefix(1);
    std::size_t i = 0;
    for (;;) {
        auto j = path.find('/', i);
        if (j == std::string_view::npos) {
            out.push_back(path.substr(i));
            return out;
        }
        out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
}

bool is_param(std::string_view seg) {
    return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

// Per segment: true where the pattern has a literal. Absent when the pattern does not match.
std::optional<std::vector<bool>> shape_if_matches(std::string_view pattern, const std::vector<std::string_view>& segs) {
    auto pat = split(pattern);
    if (pat.size() != segs.size()) return std::nullopt;
    std::vector<bool> shape;
    for (std::size_t i = 0; i < pat.size(); ++i) {
        if (is_param(pat[i])) {
            if (segs[i].empty()) return std::nullopt;
            shape.push_back(false);
        } else {
            if (pat[i] != segs[i]) return std::nullopt;
            shape.push_back(true);
        }
    }
    return shape;
}

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view path) {
    RouteMatch m;
    const auto segs = split(path);
    if (segs.empty()) return m;
    std::optional<std::vector<bool>> best;
    std::string_view best_pattern;
    for (const auto& r : kRoutes) {
        auto shape = shape_if_matches(r.pattern, segs);
        // Where a literal and a parameter both match at one place, the literal wins.
        if (shape && (!best || *shape > *best)) {
            best = shape;
            best_pattern = r.pattern;
        }
    }
    if (!best) return m;
    m.pattern = std::string(best_pattern);
    m.is_public = best_pattern == kPublicPattern;
    const std::string_view served = method == "HEAD" ? std::string_view("GET") : method;
    m.kind = RouteMatch::Kind::MethodNotAllowed;
    for (const auto& r : kRoutes)
        if (r.pattern == best_pattern && r.method == served) m.kind = RouteMatch::Kind::Route;
    const auto pat = split(best_pattern);
    for (std::size_t i = 0; i < pat.size(); ++i) {
        if (!is_param(pat[i])) continue;
        std::string v = percent_decode(segs[i]);
        if (!base::utf8::is_valid(v) || v.find('\0') != std::string::npos) m.bad_param = true;
        m.params.emplace(std::string(pat[i].substr(1, pat[i].size() - 2)), std::move(v));
    }
    return m;
}

LayerReply handle_api_request(const ApiContext& ctx, const Request& req) {
    if (!host_origin_allowed(req)) return empty_reply(403);
    const std::string path = target_path(req.target);
    const RouteMatch m = match_route(req.method, path);
    if (m.kind == RouteMatch::Kind::Fallback) return api_fallback();
    // `m` by value: a route run after the user's answer outlives this call; the request and the
    // context outlive the reply.
    auto route = [m, &ctx, &req](const AuthInfo* who) -> Response {
        if (m.kind == RouteMatch::Kind::MethodNotAllowed) return empty_reply(405);
        if (m.bad_param) return plain_text(400, "Invalid URL: path parameter is not valid UTF-8 text");
        if (m.pattern == "/api/pair") return api_pair(ctx);
        const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : req.method;
        if (auto handler = find_route_handler(method, m.pattern))
            return (*handler)(RouteInput{ctx, req, who, m.params});
        return not_ready_response();
    };
    if (m.is_public) return route(nullptr);
    return api_auth_middleware(*ctx.host, req, [route](const AuthInfo& who) { return route(&who); });
}

}  // namespace nuvrel::api
