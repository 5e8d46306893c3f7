/*
 * Connects the MCP tools to the local API and to the session. The API calls go through one request
 * function, which turns transport errors into the plain text a tool answers with. The rest settles
 * which namespace a call may use, describes how it was found, and routes a call by tool name to
 * its handler.
 */
#include "mcp/session.hpp"

#include <fmt/format.h>

#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/tool_kit.hpp"

namespace nuvrel::mcp {
namespace {

using api_client::Method;
using nlohmann::ordered_json;

// A foreign listener gets its own message, so the user learns that another account's process holds
// the port and that the token stayed here.
Outcome finish(const ApiConnection& c, std::expected<ordered_json, api_client::SendError> r) {
    if (r) return std::move(*r);
    if (r.error().foreign_listener)
        return std::unexpected(
            fmt::format("Request failed: the listener on port {} is not owned by this user; the token was not sent",
                        c.session.port));
    return std::unexpected(r.error().message);
}

// An empty body or if_match stays unset in the request, which is how reads and deletes use it.
Outcome request(const ApiConnection& c, Method m, std::string path, std::optional<std::string> body,
                std::optional<std::string> if_match) {
    api_client::Request req = api_client::session_request(c.session, m, std::move(path));
    req.body = std::move(body);
    req.if_match = std::move(if_match);
    return finish(c, api_client::call(req, c.session.token.view()));
}

}  // namespace

Outcome api_get(const ApiConnection& c, std::string path) {
    return request(c, Method::Get, std::move(path), std::nullopt, std::nullopt);
}
Outcome api_send(const ApiConnection& c, Method method, std::string path, const ordered_json& body,
                 std::optional<std::string> if_match) {
    return request(c, method, std::move(path), base::json::compact(body), std::move(if_match));
}
Outcome api_delete(const ApiConnection& c, std::string path) {
    return request(c, Method::Delete, std::move(path), std::nullopt, std::nullopt);
}

// A missing argument means the session's own namespace. In a project named 'shop', 'shop' and
// 'global' pass, while 'blog' is an error that tells the agent both accepted values.
std::expected<std::string, std::string> resolve_namespace_argument(const McpSession& s, const ordered_json& args) {
    auto given = text(args, "namespace");
    if (!given) return s.ns.ns;
    if (*given == s.ns.ns || *given == "global") return *given;
    return std::unexpected(fmt::format("namespace must be '{}' (this project) or 'global', got '{}'", s.ns.ns, *given));
}

ordered_json namespace_json(const memory::NamespaceResolution& r) {
    ordered_json out = ordered_json::object();
    out["namespace"] = r.ns;
    out["source"] = std::string(memory::namespace_source_name(r.source));
    // A path may hold bytes that are not UTF-8, which JSON cannot carry, so they are replaced.
    // Both branches are spelled as JSON because the conditional needs one type.
    out["marker_path"] =
        r.marker_path ? ordered_json(base::utf8::lossy(r.marker_path->string())) : ordered_json(nullptr);
    // This key is left out when there is nothing to report, whereas marker_path is then null.
    if (r.ignored_marker) {
        ordered_json m = ordered_json::object();
        m["path"] = base::utf8::lossy(r.ignored_marker->path.string());
        m["namespace"] = r.ignored_marker->ns;
        m["accept_with"] = r.ignored_marker->accept_with;
        out["ignored_marker"] = std::move(m);
    }
    return out;
}

// Without a token every name but the tools that answer unconnected gets "not connected", known
// or not.
Outcome dispatch_tool_call(const McpSession& s, std::string_view name, const ordered_json& args) {
    // A known tool goes to run_tool even without a connection, because some tools answer
    // unconnected.
    if (const ToolSpec* tool = mcp_tool_table().find(name)) return run_tool(s, *tool, args);
    if (!s.connection) return std::unexpected(std::string(kNotConnected));
    return std::unexpected(fmt::format("Unknown tool: {}", name));
}

}  // namespace nuvrel::mcp
