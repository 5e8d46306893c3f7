// One input line of the MCP server without a connection: every reply is one line of JSON that
// carries the request's id or null, and exactly one of result or error.
#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "mcp/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    static const mcp::McpSession session = [] {
        mcp::McpSession s;
        s.ns.ns = "fuzz";
        return s;
    }();
    const auto text = fuzz::as_text(data, size);
    if (auto reply = mcp::handle_line(session, text)) {
        const auto line = mcp::write_jsonrpc_reply(*reply);
        fuzz::check(line.find('\n') == std::string::npos, "one line");
        const auto j = nlohmann::ordered_json::parse(line);
        fuzz::check(j.contains("result") != j.contains("error"), "result or error");
    }
    return 0;
}
