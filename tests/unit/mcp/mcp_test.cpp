/*
 * Checks the MCP layer from small helpers up to whole JSON-RPC lines. The catalogue tests pin what
 * tools/list shows, and the loop tests pin what a tools/call answers. Both turn on the session's
 * `connection`: unset stands for no token, and assigning a default ApiConnection is enough to
 * count as connected.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "mcp/catalogue.hpp"
#include "mcp/resources.hpp"
#include "mcp/server.hpp"

namespace nuvrel::mcp {
namespace {

TEST(McpStartup, ScopeFromTokenPrefix) {
    EXPECT_EQ(scope_of_token("nvrs_abc"), vault::ClientScope::Secrets);
    EXPECT_EQ(scope_of_token("nvrp_abc"), vault::ClientScope::Secrets);
    EXPECT_EQ(scope_of_token("nvrn_abc"), vault::ClientScope::Notes);
    // Shorter than any of the prefixes above, so a token cut off early must give Notes and not
    // fail.
    EXPECT_EQ(scope_of_token("nvr"), vault::ClientScope::Notes);
}

TEST(McpResources, UriDecoding) {
    EXPECT_EQ(uri_decode("Build%20%26%20test"), "Build & test");
    EXPECT_EQ(uri_decode("a%2fb"), "a/b");
    // A percent sign without two hex digits after it stays as it is, and a plus is not turned into
    // a space.
    EXPECT_EQ(uri_decode("100%"), "100%");
    EXPECT_EQ(uri_decode("%zz+"), "%zz+");
    // Well-formed escape, but the byte 0xFF can never occur in UTF-8, so the whole decode is
    // refused.
    EXPECT_EQ(uri_decode("%FF"), std::nullopt);
}

TEST(McpCatalogue, TokenlessIsThePrefixOfTheFullList) {
    const auto few = list_mcp_tools(false)["tools"];
    const auto all = list_mcp_tools(true)["tools"];
    // Exact counts: adding a tool means changing these numbers and the golden file together.
    ASSERT_EQ(few.size(), 10u);
    ASSERT_EQ(all.size(), 27u);
    for (std::size_t i = 0; i < few.size(); ++i) EXPECT_EQ(few[i], all[i]);
    for (const auto& t : all) {
        const auto& schema = t["inputSchema"];
        if (schema.contains("required")) EXPECT_FALSE(schema["required"].empty()) << t["name"];
        for (const auto& [name, prop] : schema["properties"].items()) {
            EXPECT_NE(prop["type"], "integer") << name;
            // The first key in the object's own order, so a property that puts its description
            // ahead of its type fails.
            EXPECT_EQ(prop.begin().key(), "type") << name;
        }
    }
}

// Both replies as the server wrote them before the tools became one table: without a token, then
// with one.
TEST(McpCatalogue, ListReplyIsTheGolden) {
    std::ifstream in(std::string(NUVREL_SOURCE_DIR) + "/tests/fixtures/mcp/tools_list.jsonl");
    std::string without_token, with_token;
    // Line one is the reply without a token, line two the one with; both are compared as text, so
    // key order and spacing count.
    ASSERT_TRUE(std::getline(in, without_token) && std::getline(in, with_token));
    const std::string_view request = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    McpSession s;
    EXPECT_EQ(write_jsonrpc_reply(*handle_line(s, request)), without_token);
    // Set on a session that has already answered, so the list has to follow the connection at each
    // request.
    s.connection = ApiConnection{};
    EXPECT_EQ(write_jsonrpc_reply(*handle_line(s, request)), with_token);
}

TEST(McpCatalogue, TableRefusesDoubledRowsAndUnknownNames) {
    const ToolHandler handler = [](const ToolCall&) -> Outcome { return nlohmann::ordered_json::object(); };
    ToolTable t;
    t.add({"probe", "first", nlohmann::ordered_json::object(), handler});
    // The death runs in a child process, so `t` here still holds just the first probe row.
    EXPECT_DEATH(t.add({"probe", "second", nlohmann::ordered_json::object(), handler}), "MCP tool probe listed twice");
    EXPECT_DEATH(t.add({"bare", "no handler", nlohmann::ordered_json::object(), nullptr}), "no handler");
    EXPECT_DEATH(mcp_tool_table().at("no_such_tool"), "unknown MCP tool no_such_tool");
    EXPECT_EQ(mcp_tool_table().find("no_such_tool"), nullptr);
}

// Without a token only the tools marked so answer, whatever the list shows; with one, a name
// outside the table is an unknown tool.
TEST(McpLoop, WhoAnswersWithoutAToken) {
    struct Case {
        bool connected;
        std::string_view name;
        std::string error;  // empty: a result
    };
    const std::string not_connected(kNotConnected);
    const Case cases[] = {
        {false, "memory_guide", ""},         {false, "generate_bulk", not_connected},
        {false, "Read_Page", not_connected}, {true, "Read_Page", "Unknown tool: Read_Page"},
        {true, "generate_bulk", ""},
    };
    // A fresh session for each case, so no connection carries over to the next.
    for (const auto& c : cases) {
        McpSession s;
        s.ns.ns = "my-proj";
        if (c.connected) s.connection = ApiConnection{};
        auto r = dispatch_tool_call(s, c.name, nlohmann::ordered_json{{"type", "uuid"}, {"count", 1}});
        // The message after the check is evaluated only when it fails, so r.error() is never read
        // from a success.
        if (c.error.empty())
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        else
            EXPECT_EQ(r ? std::string("a result") : r.error(), c.error) << c.name;
    }
}

TEST(McpLoop, ToolResultsAndNotConnected) {
    McpSession s;
    s.ns.ns = "my-proj";
    // A tool that fails still gives a JSON-RPC result, marked isError, not a protocol error.
    auto reply = handle_line(s, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search"}})");
    ASSERT_TRUE(reply && reply->result);
    EXPECT_EQ(write_jsonrpc_reply(*reply),
              R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"Error: Vault not connected. )"
              R"(Set NUVREL_API_TOKEN to a token from Settings > API in the desktop app."}],"isError":true}})");
    // An array value gives text content only.
    s.connection = ApiConnection{};
    reply = handle_line(
        s,
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"generate_bulk","arguments":{"type":"uuid","count":2}}})");
    ASSERT_TRUE(reply && reply->result);
    EXPECT_FALSE(reply->result->contains("structuredContent"));
    // On success the flag is left out, not written as false.
    EXPECT_FALSE(reply->result->contains("isError"));
}

}  // namespace
}  // namespace nuvrel::mcp
