#include <gtest/gtest.h>

#include "mcp/catalogue.hpp"
#include "mcp/resources.hpp"
#include "mcp/server.hpp"

namespace nuvrel::mcp {
namespace {

TEST(McpStartup, ScopeFromTokenPrefix) {
    EXPECT_EQ(scope_of_token("nvrs_abc"), vault::ClientScope::Secrets);
    EXPECT_EQ(scope_of_token("nvrp_abc"), vault::ClientScope::Secrets);
    EXPECT_EQ(scope_of_token("nvrn_abc"), vault::ClientScope::Notes);
    EXPECT_EQ(scope_of_token("nvr"), vault::ClientScope::Notes);
}

TEST(McpResources, UriDecoding) {
    EXPECT_EQ(uri_decode("Build%20%26%20test"), "Build & test");
    EXPECT_EQ(uri_decode("a%2fb"), "a/b");
    EXPECT_EQ(uri_decode("100%"), "100%");
    EXPECT_EQ(uri_decode("%zz+"), "%zz+");
    EXPECT_EQ(uri_decode("%FF"), std::nullopt);
}

TEST(McpCatalogue, TokenlessIsThePrefixOfTheFullList) {
    const auto few = list_mcp_tools(false)["tools"];
    const auto all = list_mcp_tools(true)["tools"];
    ASSERT_EQ(few.size(), 10u);
    ASSERT_EQ(all.size(), 27u);
    for (std::size_t i = 0; i < few.size(); ++i) EXPECT_EQ(few[i], all[i]);
    for (const auto& t : all) {
        const auto& schema = t["inputSchema"];
        if (schema.contains("required")) EXPECT_FALSE(schema["required"].empty()) << t["name"];
        for (const auto& [name, prop] : schema["properties"].items()) {
            EXPECT_NE(prop["type"], "integer") << name;
            EXPECT_EQ(prop.begin().key(), "type") << name;
        }
    }
}

TEST(McpLoop, ToolResultsAndNotConnected) {
    McpSession s;
    s.ns.ns = "my-proj";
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
    EXPECT_FALSE(reply->result->contains("isError"));
}

}  // namespace
}  // namespace nuvrel::mcp
