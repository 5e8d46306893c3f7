#pragma once
// The tools an MCP client may call, as one table: name, description, argument schema and handler.
// The tool list and the call dispatch both read it. Descriptions are written for the agent, which
// has nothing else to go on, so every text in the table is interface.
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/session.hpp"

namespace nuvrel::mcp {

struct ToolCall {
    const McpSession& session;
    const nlohmann::ordered_json& args;
    // Only for tools of Answers::Connected, which the dispatch runs in a session with a token.
    const ApiConnection& api() const { return *session.connection; }
};
using ToolHandler = Outcome (*)(const ToolCall& call);

// Which sessions see the tool in the list.
enum class Listed { Always, WithToken };
// Whether the tool answers in a session without a token; the others answer "not connected".
enum class Answers { Connected, Always };

struct ToolSpec {
    std::string name;
    std::string description;
    nlohmann::ordered_json input_schema;
    ToolHandler handler = nullptr;
    Listed listed = Listed::WithToken;
    Answers answers = Answers::Connected;
};

// Rows in list order. A name given twice, or a row without a handler, is a fault of the build and
// ends the process, as does a lookup by at() of a name outside the table.
class ToolTable {
public:
    void add(ToolSpec spec);
    // Null for a name outside the table: the client's call answers "Unknown tool".
    const ToolSpec* find(std::string_view name) const;
    // For the server's own calls by name.
    const ToolSpec& at(std::string_view name) const;
    std::span<const ToolSpec> tools() const { return tools_; }

private:
    std::vector<ToolSpec> tools_;
};

// Filled at first use from every area's rows.
const ToolTable& mcp_tool_table();

// {"tools": [...]}: the ten tools listed always, or all 27 with a token.
nlohmann::ordered_json list_mcp_tools(bool has_token);

// The tool's answer, or "not connected" for a tool that needs the API in a session without it.
Outcome run_tool(const McpSession& s, const ToolSpec& tool, const nlohmann::ordered_json& args);

}  // namespace nuvrel::mcp
