// Pages and folders through the local API.
#include "mcp/tool_kit.hpp"

namespace nuvrel::mcp {
namespace {

using api_client::Method;
using api_client::url_encode;
using nlohmann::ordered_json;

Outcome vault_status(const ToolCall& t) {
    return api_get(t.api(), "/api/status");
}

// A folder filter is added only when one was given; without it the plain route is asked for all
// pages. The name goes through url_encode so that a space or an & in it stays part of the one
// query value.
Outcome list_pages(const ToolCall& t) {
    auto folder = text(t.args, "folder");
    return api_get(t.api(), folder ? "/api/pages?folder=" + url_encode(*folder) : std::string("/api/pages"));
}

// The path is checked before the URL is built, because an absent one would otherwise be
// dereferenced. Encoding keeps a ? or # in a file name from ending the path part of the URL early.
Outcome read_page(const ToolCall& t) {
    auto path = text(t.args, "path");
    if (!path) return std::unexpected("Missing 'path' parameter");
    return api_get(t.api(), "/api/pages/" + url_encode(*path));
}

// Only the title is required. Folder and content are filled in here, so the body sent always has
// all three members: a call with just the title "Plan" posts folder "general" and empty content.
Outcome create_page(const ToolCall& t) {
    auto title = text(t.args, "title");
    if (!title) return std::unexpected("Missing 'title' parameter");
    ordered_json body = ordered_json::object();
    body["title"] = *title;
    body["folder"] = text(t.args, "folder").value_or("general");
    body["content"] = text(t.args, "content").value_or("");
    return api_send(t.api(), Method::Post, "/api/pages", body);
}

// Both arguments are checked before anything is sent, so a call that leaves out the content gets
// an error and no PUT goes out.
Outcome update_page(const ToolCall& t) {
    auto path = text(t.args, "path");
    if (!path) return std::unexpected("Missing 'path' parameter");
    auto content = text(t.args, "content");
    if (!content) return std::unexpected("Missing 'content' parameter");
    return api_send(t.api(), Method::Put, "/api/pages/" + url_encode(*path), ordered_json{{"content", *content}});
}

Outcome search(const ToolCall& t) {
    auto q = text(t.args, "query");
    if (!q) return std::unexpected("Missing 'query' parameter");
    return api_get(t.api(), "/api/search?q=" + url_encode(*q));
}

Outcome list_folders(const ToolCall& t) {
    return api_get(t.api(), "/api/folders");
}

}  // namespace

// Ties each handler above to its tool name, help text and argument schema. The names in a schema
// must match those its handler reads. A trailing true marks an argument as required, and the
// handlers still test for it themselves.
void add_page_tools(ToolTable& table) {
    table.add({"vault_status", "Check if the vault is unlocked and get basic info", input_schema({}), vault_status,
               Listed::Always});
    table.add({"list_pages", "List all pages in the vault, optionally filtered by folder",
               input_schema({{"folder", prop("string", "Filter by folder name")}}), list_pages, Listed::Always});
    table.add(
        {"read_page", "Read a page's content by its relative path",
         input_schema({{"path", prop("string", "Relative path (e.g., general/2024-01-01-120000-my-page.md)"), true}}),
         read_page, Listed::Always});
    // The default folder named in this help text is set in create_page, so the two have to change
    // together.
    table.add({"create_page", "Create a new page in the vault",
               input_schema({{"title", prop("string", "Page title"), true},
                             {"folder", prop("string", "Folder name (default: general)")},
                             {"content", prop("string", "Markdown content")}}),
               create_page, Listed::Always});
    table.add({"update_page", "Update an existing page's content",
               input_schema({{"path", prop("string", "Relative path of the page"), true},
                             {"content", prop("string", "New markdown content"), true}}),
               update_page, Listed::Always});
    table.add({"search", "Search pages by keyword", input_schema({{"query", prop("string", "Search query"), true}}),
               search, Listed::Always});
    table.add({"list_folders", "List all folders in the vault", input_schema({}), list_folders, Listed::Always});
}

}  // namespace nuvrel::mcp
