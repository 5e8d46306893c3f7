/*
 * Builds the table of MCP tools and serves both the tool list and the calls from it. Lookup is a
 * scan by name, which add() also uses to keep names unique. run_tool stands between a found row
 * and its handler, and turns away a tool that needs the API when the session has no connection.
 */
#include "mcp/catalogue.hpp"

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "mcp/tool_kit.hpp"

namespace nuvrel::mcp {

using nlohmann::ordered_json;

void ToolTable::add(ToolSpec spec) {
    if (spec.name.empty() || !spec.handler)
        base::fatal_internal_error(fmt::format("MCP tool '{}' has no name or no handler", spec.name));
    if (find(spec.name)) base::fatal_internal_error(fmt::format("MCP tool {} listed twice", spec.name));
    tools_.push_back(std::move(spec));
}

// The pointer goes into the vector, so a later add() can leave it dangling; the shared table is
// const once built.
const ToolSpec* ToolTable::find(std::string_view name) const {
    for (const auto& t : tools_)
        if (t.name == name) return &t;
    return nullptr;
}

const ToolSpec& ToolTable::at(std::string_view name) const {
    const ToolSpec* t = find(name);
    if (!t) base::fatal_internal_error(fmt::format("unknown MCP tool {}", name));
    return *t;
}

const ToolTable& mcp_tool_table() {
    // Built once, at the first call. The order of the add calls is the order a client sees.
    static const ToolTable table = [] {
        ToolTable t;
        add_page_tools(t);
        add_generator_tools(t);
        add_memory_tools(t);
        add_secret_tools(t);
        return t;
    }();
    return table;
}

ordered_json list_mcp_tools(bool has_token) {
    ordered_json tools = ordered_json::array();
    for (const auto& spec : mcp_tool_table().tools()) {
        if (spec.listed == Listed::WithToken && !has_token) continue;
        ordered_json t = ordered_json::object();
        t["name"] = spec.name;
        t["description"] = spec.description;
        t["inputSchema"] = spec.input_schema;
        tools.push_back(std::move(t));
    }
    ordered_json out = ordered_json::object();
    out["tools"] = std::move(tools);
    return out;
}

Outcome run_tool(const McpSession& s, const ToolSpec& tool, const ordered_json& args) {
    // Has to precede the handler, because ToolCall::api() dereferences the optional connection
    // without a check.
    if (tool.answers == Answers::Connected && !s.connection) return std::unexpected(std::string(kNotConnected));
    return tool.handler(ToolCall{s, args});
}

}  // namespace nuvrel::mcp
