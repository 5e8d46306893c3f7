// The pure rules of the local API: host and origin guard, action names and targets, the
// sensitive set, the error body and the route matcher.
#include <gtest/gtest.h>

#include "api/classify.hpp"
#include "api/errors.hpp"
#include "api/guard.hpp"
#include "api/router.hpp"

namespace nuvrel::api {
namespace {

using vault::ClientScope;

TEST(HostGuard, HostNames) {
    for (std::string_view h : {"localhost:9315", "LocalHost:9315", "127.0.0.1", "127.0.0.1:9315", "[::1]:9315", "[::1]",
                               "[localhost]:9315", "[127.0.0.1]", "localhost:0", "localhost:99999", "localhost:abc"})
        EXPECT_TRUE(is_allowed_host(h)) << h;
    for (std::string_view h : {"::1", "localhost.", "127.1", "0.0.0.0", "[::ffff:127.0.0.1]", "192.168.1.5", "intranet",
                               "", "[", "[]", "evil.example"})
        EXPECT_FALSE(is_allowed_host(h)) << h;
}

TEST(HostGuard, OriginsAndMissingHost) {
    auto req = [](std::optional<std::string> host, std::optional<std::string> origin,
                  std::string target = "/api/status") {
        Request r;
        r.method = "GET";
        r.target = std::move(target);
        r.host = std::move(host);
        r.origin = std::move(origin);
        return r;
    };
    EXPECT_TRUE(host_origin_allowed(req("localhost", std::nullopt)));
    for (std::string o :
         {"chrome-extension://abcdef", "moz-extension://0a1b-2c", "safari-web-extension://X", "moz-extension://"})
        EXPECT_TRUE(host_origin_allowed(req("localhost", o))) << o;
    for (std::string o : {"Chrome-Extension://abcdef", "null", "http://localhost", "https://a.example", ""})
        EXPECT_FALSE(host_origin_allowed(req("localhost", o))) << o;
    EXPECT_FALSE(host_origin_allowed(req(std::nullopt, std::nullopt)));
    // A Host with a byte outside visible ASCII falls back to the target's authority.
    EXPECT_TRUE(host_origin_allowed(req("bad\x01", std::nullopt, "http://localhost:1/api/status")));
    EXPECT_FALSE(host_origin_allowed(req("bad\x01", std::nullopt)));
}

TEST(Classify, Actions) {
    struct Case {
        std::string_view method, path, action;
    };
    const Case cases[] = {
        {"GET", "/api/status", "status"},
        {"GET", "//api//pages/", "page.list"},
        {"GET", "/api/Pages", "other"},
        {"GET", "/api/pages/work%2Fplan.md", "page.read"},
        {"GET", "/api/pages/work/plan.md", "other"},
        {"PUT", "/api/pages/x", "page.write"},
        {"PATCH", "/api/pages/x/anything", "page.update"},
        {"DELETE", "/api/pages/x/tags", "other"},
        {"GET", "/api/pages/x/secret", "secret.read"},
        {"PATCH", "/api/pages/x/secret/rename", "secret.rename"},
        {"POST", "/api/secrets", "secret.store"},
        {"BREW", "/api/generate/uuid", "generate"},
        {"GET", "/api/memory/search", "memory.list"},
        {"POST", "/api/memory/ns/t/verify", "other"},
        {"POST", "/api/memory/ns/t/append", "memory.write"},
        {"POST", "/api/memory/cleanup", "memory.cleanup"},
        {"GET", "/api/audit/secrets/more", "audit"},
        {"POST", "/api/browser/jobs/1/result", "browser.jobs"},
        {"GET", "/api/browser/login/x", "browser.login.status"},
        {"POST", "/api/passkeys/rp/register", "passkey.register"},
        {"POST", "/api/pair", "pair"},
        {"GET", "/api", "other"},
        {"HEAD", "/api/pages/x", "other"},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_api_action(c.method, c.path), c.action) << c.method << " " << c.path;
}

TEST(Classify, Targets) {
    struct Case {
        std::string_view path, request, policy;
    };
    const Case cases[] = {
        {"/api/pages/work%2Fplan.md", "work/plan.md", "work/plan.md"},
        {"/api/pages/a%2Fb/secret", "a/b", "a/b"},
        {"/api/pages/a/secret/rename", "a", "a"},
        {"/api/pages/a/move", "a/move", "a/move"},
        {"/api/memory/ns/t", "/api/memory/ns/t", "memory/ns"},
        {"/api/memory/search", "/api/memory/search", "/api/memory/search"},
        {"/api/browser/login/job1", "job1", "job1"},
        {"/api/passkeys/rp.example/register", "passkeys/rp.example", "passkeys/rp.example"},
        {"/api/passkeys//x", "/api/passkeys//x", "/api/passkeys//x"},
        {"/api/pages/%FF", "%FF", "%FF"},
    };
    for (const auto& c : cases) {
        const auto t = request_target(c.path);
        EXPECT_EQ(t, c.request) << c.path;
        EXPECT_EQ(policy_target(t), c.policy) << c.path;
    }
}

TEST(Classify, SensitiveAndApproval) {
    for (std::string_view a :
         {"page.read", "secret.read", "memory.read", "secret.write", "memory.write", "browser.login", "secret.delete",
          "secret.rename", "passkey.register", "passkey.authenticate", "page.write"}) {
        EXPECT_TRUE(is_sensitive_action(a, ClientScope::Secrets)) << a;
        EXPECT_FALSE(is_sensitive_action(a, ClientScope::Notes)) << a;
    }
    for (std::string_view a : {"page.delete", "memory.delete", "secret.list", "secret.store", "status", "other"})
        EXPECT_FALSE(is_sensitive_action(a, ClientScope::Secrets)) << a;
    EXPECT_TRUE(needs_approval("secret.read", ClientScope::Secrets, std::string("approve")));
    EXPECT_FALSE(needs_approval("secret.read", ClientScope::Secrets, std::string("Approve")));
    EXPECT_FALSE(needs_approval("secret.read", ClientScope::Secrets, std::string("auto")));
    EXPECT_FALSE(needs_approval("secret.read", ClientScope::Secrets, std::nullopt));
    EXPECT_FALSE(needs_approval("secret.read", ClientScope::Notes, std::string("approve")));
}

TEST(ApiErrors, Body) {
    auto r = api_fallback();
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, R"({"error":{"code":"NOT_FOUND","message":"Route not found"}})");
    auto d = api_error_response({409, ApiErrorCode::LabelConflict, "say \"hi\"\n\\ é", std::string("null")});
    EXPECT_EQ(d.body, R"({"error":{"code":"LABEL_CONFLICT","message":"say \"hi\"\n\\ é","details":null}})");
    auto n = not_ready_response();
    EXPECT_EQ(n.status, 501);
    EXPECT_EQ(n.body, R"({"error":{"code":"NOT_READY","message":"not available in this build"}})");
}

TEST(Router, Matching) {
    using K = RouteMatch::Kind;
    struct Case {
        std::string_view method, path;
        K kind;
        std::string_view pattern;
    };
    const Case cases[] = {
        {"GET", "/api/status", K::Route, "/api/status"},
        {"HEAD", "/api/status", K::Route, "/api/status"},
        {"DELETE", "/api/status", K::MethodNotAllowed, "/api/status"},
        {"GET", "/api/memory/search", K::Route, "/api/memory/search"},
        {"GET", "/api/memory/cleanup", K::MethodNotAllowed, "/api/memory/cleanup"},
        {"GET", "/api/memory/ns/bulk", K::MethodNotAllowed, "/api/memory/{namespace}/bulk"},
        {"GET", "/api/memory/ns/title", K::Route, "/api/memory/{namespace}/{title}"},
        {"GET", "/api/pages/work%2Fplan.md", K::Route, "/api/pages/{path_or_id}"},
        {"GET", "/api/pages/work/plan.md", K::Fallback, ""},
        {"GET", "/api/pages/", K::Fallback, ""},
        {"GET", "/api/status/", K::Fallback, ""},
        {"GET", "/api/nothing", K::Fallback, ""},
        {"GET", "/", K::Fallback, ""},
        {"GET", "/api/pair", K::MethodNotAllowed, "/api/pair"},
    };
    for (const auto& c : cases) {
        auto m = match_route(c.method, c.path);
        EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
        EXPECT_EQ(m.pattern, c.pattern) << c.path;
    }
    auto m = match_route("GET", "/api/pages/work%2Fplan.md");
    EXPECT_EQ(m.params.at("path_or_id"), "work/plan.md");
    EXPECT_FALSE(m.bad_param);
    EXPECT_TRUE(match_route("GET", "/api/pages/%FF").bad_param);
    EXPECT_TRUE(match_route("GET", "/api/pages/a%00b").bad_param);
    EXPECT_TRUE(match_route("POST", "/api/pair").is_public);
    // The pairing path stays outside the token layer for its 405 too; no other path does.
    EXPECT_TRUE(match_route("GET", "/api/pair").is_public);
    EXPECT_FALSE(match_route("GET", "/api/status").is_public);
    // HEAD is served by the GET row.
    EXPECT_NE(match_route("GET", "/api/status").handler, nullptr);
    EXPECT_EQ(match_route("HEAD", "/api/status").handler, match_route("GET", "/api/status").handler);
    auto poll = match_route("GET", "/api/browser/jobs");
    EXPECT_EQ(poll.kind, K::Route);
    EXPECT_NE(poll.handler, nullptr);
}

TEST(Router, EveryRowIsReachedByItsOwnPaths) {
    // Each parameter filled in: no other row may take the path from the row that declares it.
    for (const auto& row : route_table()) {
        std::string path(row.pattern);
        for (auto open = path.find('{'); open != std::string::npos; open = path.find('{'))
            path.replace(open, path.find('}', open) - open + 1, "x");
        auto m = match_route(row.method, path);
        EXPECT_EQ(m.kind, RouteMatch::Kind::Route) << row.method << " " << path;
        EXPECT_EQ(m.pattern, row.pattern) << row.method << " " << path;
        EXPECT_EQ(m.handler, row.handler) << row.method << " " << path;
        EXPECT_EQ(m.is_public, row.is_public) << row.method << " " << path;
    }
}

}  // namespace
}  // namespace nuvrel::api
