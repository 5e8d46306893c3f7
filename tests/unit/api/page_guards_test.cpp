// The shared rules of the page routes: ETag and If-Match, page errors as replies, the
// plaintext-secret refusal, memory namespaces, the folder-path guard, and the frame's body
// and query readers.
#include "api/routes/page_guards.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/routes/frame.hpp"

namespace nuvrel::api {
namespace {

using pages::Page;
using pages::PageError;

Page page_at(std::string_view updated) {
    Page p;
    p.meta.updated_at = *base::UtcDateTime::parse_rfc3339(updated);
    p.path = "general/a.md";
    return p;
}

TEST(PageEtag, Form) {
    EXPECT_EQ(page_etag(page_at("2024-05-01T12:00:00.5Z")), "2024-05-01T12:00:00.500+00:00");
    EXPECT_EQ(page_etag(page_at("2024-05-01T12:00:00Z")), "2024-05-01T12:00:00+00:00");
    EXPECT_EQ(page_etag(page_at("2024-05-01T12:00:00.000001Z")), "2024-05-01T12:00:00.000001+00:00");
    EXPECT_EQ(page_etag(page_at("2024-05-01T12:00:00.000000001Z")), "2024-05-01T12:00:00.000000001+00:00");
}

TEST(CheckIfMatch, MatchesTheSameInstantOnly) {
    const Page p = page_at("2024-05-01T12:00:00.5Z");
    for (std::string_view v :
         {"2024-05-01T12:00:00.500+00:00", "\"2024-05-01T12:00:00.500+00:00\"", "2024-05-01T12:00:00.5Z",
          "2024-05-01T12:00:00.500000Z", "2024-05-01T14:00:00.5+02:00", "  2024-05-01 12:00:00.5z  "})
        EXPECT_FALSE(check_if_match(p, std::string(v))) << v;
    for (std::string_view v :
         {"2024-05-01T12:00:00.501Z", "*", "", "W/\"2024-05-01T12:00:00.500+00:00\"",
          "2024-05-01T12:00:00.5Z, 2024-05-01T12:00:00.5Z", "caf\xc3\xa9", "2024-05-01T12:00:00.5Z\x01"}) {
        auto e = check_if_match(p, std::string(v));
        ASSERT_TRUE(e) << v;
        EXPECT_EQ(e->status, 412);
        EXPECT_EQ(e->code, ApiErrorCode::PreconditionFailed);
        EXPECT_EQ(e->message, "If-Match header doesn't match current ETag — re-fetch and retry");
        EXPECT_EQ(*e->details_json, R"({"current_etag":"2024-05-01T12:00:00.500+00:00"})") << v;
    }
    EXPECT_FALSE(check_if_match(p, std::nullopt));
}

TEST(CheckIfMatch, MemoryWrites) {
    const Page p = page_at("2024-05-01T12:00:00Z");
    EXPECT_FALSE(check_memory_if_match(p, std::nullopt));
    EXPECT_EQ(check_memory_if_match(p, std::string("x"))->status, 412);
    auto missing = [] { return pages::PageResult<Page>(std::unexpected(PageError::page_not_found("a.md"))); };
    EXPECT_FALSE(check_memory_if_match(missing(), std::nullopt));
    auto e = check_memory_if_match(missing(), std::string("2024-05-01T12:00:00Z"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 412);
    EXPECT_FALSE(e->details_json);
    auto y = check_memory_if_match(std::unexpected(PageError::yaml("bad")), std::nullopt);
    ASSERT_TRUE(y);
    EXPECT_EQ(y->status, 500);
    EXPECT_EQ(y->message, "YAML error: bad");
}

TEST(PageErrors, AsReplies) {
    auto nf = api_error_from_page_error(PageError::page_not_found("general/a.md"));
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.code, ApiErrorCode::NotFound);
    EXPECT_EQ(nf.message, "page not found: general/a.md");
    auto lk = api_error_from_page_error(PageError::vault_not_open());
    EXPECT_EQ(lk.status, 403);
    EXPECT_EQ(lk.code, ApiErrorCode::VaultLocked);
    EXPECT_EQ(lk.message, "Vault is locked — unlock the desktop app");
    auto y = api_error_from_page_error(PageError::yaml("bad"));
    EXPECT_EQ(y.status, 500);
    EXPECT_EQ(y.code, ApiErrorCode::InternalError);

    EXPECT_EQ(page_error_to_api_error(PageError::page_not_found("x")).status, 404);
    auto t = page_error_to_api_error(PageError::vault_not_open());
    EXPECT_EQ(t.status, 403);
    EXPECT_EQ(t.message, "vault not open");
    EXPECT_EQ(page_error_to_api_error(PageError::invalid_folder_name("path cannot be empty")).status, 500);
}

TEST(RefuseSecretLikeContent, FindingsInOrder) {
    EXPECT_FALSE(refuse_secret_like_content("just text\n"));
    EXPECT_FALSE(refuse_secret_like_content(":::secret[k]\n-----BEGIN PRIVATE KEY-----\n:::\n"));
    auto r =
        refuse_secret_like_content("a\nb\n-----BEGIN PRIVATE KEY-----\nc\nd\ne\n-----BEGIN OPENSSH PRIVATE KEY-----\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(r->message,
              "Refused: the content contains what looks like a secret outside a :::secret block (line 3: "
              "private-key-pem, line 7: private-key-pem). Move the value into a :::secret[Label] block, or store "
              "it with store_secret, so it is encrypted at rest.");
}

TEST(Namespaces, LimitedClients) {
    AuthInfo limited{"c1", "Agent", std::nullopt, vault::ClientScope::Notes, {"a"}};
    AuthInfo open{"c2", "Any", std::nullopt, vault::ClientScope::Notes, {}};
    struct Case {
        std::string_view path, folder;
        bool allowed;
    } cases[] = {
        {"ai/memory/a/x.md", "ai/memory/a", true},  {"ai/memory/a/deep/x.md", "ai/memory/a/deep", true},
        {"ai/memory/b/x.md", "ai/memory/b", false}, {"ai/memory/b/x.md", "general", false},  // by its path
        {"general/x.md", "ai/memory/b", false},                                              // by its front matter
        {"ai/memory/x.md", "ai/memory", true},      {"ai/memoryb/x.md", "ai/memoryb", true},
        {"general/x.md", "general", true},          {"", "ai/memory/A", false},  // byte for byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(namespace_allowed(limited, c.path, c.folder), c.allowed) << c.path << " " << c.folder;
        EXPECT_TRUE(namespace_allowed(open, c.path, c.folder));
    }
    auto e = check_namespace_access(limited, "ai/memory/b/x.md", "ai/memory/b");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 403);
    EXPECT_EQ(e->message, "client 'Agent' is not allowed memory namespace 'b'");
}

TEST(CheckFolderPath, DotSegments) {
    for (std::string_view f : {"notes/.hidden", ".git", "a/.b", "..", ".", "a/../b"})
        EXPECT_TRUE(check_folder_path(f)) << f;
    for (std::string_view f : {"general", "a.b/c", "", "/a", "a//b", "a/", "a.b."})
        EXPECT_FALSE(check_folder_path(f)) << f;
    EXPECT_EQ(check_folder_path(".x")->message, "folder path cannot contain hidden (dot) segments");
}

TEST(Frame, JsonBody) {
    Request req;
    std::string title;
    auto reader = [&title](const base::json::Value& v) {
        base::json::ObjectReader r(v, "struct Body");
        r.required("title", title);
        return r.finish();
    };
    req.body = R"({"title":"a"})";
    auto r = json_body(req, reader);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 415);
    EXPECT_EQ(r.error().body, "Expected request with `Content-Type: application/json`");
    req.content_type = "Application/JSON; charset=utf-8";
    EXPECT_TRUE(json_body(req, reader));
    EXPECT_EQ(title, "a");
    struct Case {
        std::string body;
        std::uint16_t status;
        std::string_view prefix;
    } cases[] = {
        {R"({"title":1})", 422, "Failed to deserialize the JSON body into the target type: invalid type: integer `1`"},
        {R"({})", 422, "Failed to deserialize the JSON body into the target type: missing field `title`"},
        {R"({"title":"a"} x)", 400, "Failed to parse the request body as JSON: trailing characters"},
        {R"({"title":)", 400, "Failed to parse the request body as JSON: "},
    };
    for (const auto& c : cases) {
        req.body = c.body;
        auto e = json_body(req, reader);
        ASSERT_FALSE(e) << c.body;
        EXPECT_EQ(e.error().status, c.status) << c.body;
        EXPECT_TRUE(e.error().body.starts_with(c.prefix)) << e.error().body;
    }
}

TEST(Frame, QueryReader) {
    auto read = [](std::string target) {
        Request req;
        req.target = std::move(target);
        QueryReader q(req);
        std::string text;
        std::optional<std::string> scope;
        q.required("q", text);
        q.optional("scope", scope);
        auto done = q.finish();
        return done ? text + "|" + scope.value_or("-") : done.error().body;
    };
    EXPECT_EQ(read("/api/search?q=a+b%2Bc&other=1&other=2"), "a b+c|-");
    EXPECT_EQ(read("/api/search?scope=secrets&q="), "|secrets");
    EXPECT_EQ(read("/api/search?q=%FF"), "\xEF\xBF\xBD|-");
    EXPECT_EQ(read("/api/search"), "Failed to deserialize query string: missing field `q`");
    EXPECT_EQ(read("/api/search?q=a&q=b"), "Failed to deserialize query string: duplicate field `q`");
}

}  // namespace
}  // namespace nuvrel::api
