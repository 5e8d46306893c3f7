// The secret routes: storing on a service page, listing blocks without values, reading one
// page's blocks by scope, and their refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/routes/secrets.hpp"
#include "pages/listing.hpp"
#include "pages/located_blocks.hpp"
#include "pages/page.hpp"
#include "pages/page_ops.hpp"
#include "pages/secret.hpp"
#include "support/fake_api_host.hpp"
#include "support/files.hpp"
#include "support/settled_reply.hpp"
#include "support/temp_vault.hpp"

namespace nuvrel::api {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using nuvrel::testing::slurp;
using nuvrel::testing::spit;
using vault::ClientScope;

const AuthInfo kNotes{"c1", "Notes tool", std::nullopt, ClientScope::Notes, {}};
const AuthInfo kSecrets{"c2", "Secrets tool", std::nullopt, ClientScope::Secrets, {}};
const AuthInfo kAgentA{"c3", "Agent A", std::nullopt, ClientScope::Secrets, {"a"}};

struct Fixture {
    std::shared_ptr<nuvrel::testing::FakeApiHost> host = std::make_shared<nuvrel::testing::FakeApiHost>();
    ApiContext ctx{host};
    nuvrel::testing::TempVault dir{"nuvrel-secrets"};
    base::SecretBytes key;

    Fixture() { key = dir.open(*host->vault); }

    Response call(Response (*route)(const RouteInput&), const AuthInfo& who, std::string body = {},
                  std::map<std::string, std::string> params = {}, std::string target = "/") {
        Request req;
        req.target = std::move(target);
        req.content_type = "application/json";
        req.body = std::move(body);
        return nuvrel::testing::settled_reply(route(RouteInput{ctx, req, &who, params}));
    }
    Response store(const J& body, const AuthInfo& who = kSecrets) { return call(api_store_secret, who, body.dump()); }
    Response read(std::string segment, const AuthInfo& who = kSecrets) {
        return call(api_read_secret, who, {}, {{"path_or_id", std::move(segment)}});
    }
    Response list(const AuthInfo& who, std::string query = {}) {
        return call(api_list_secrets, who, {}, {}, "/api/secrets" + query);
    }
    std::vector<pages::PageListEntry> ai_pages() {
        std::vector<pages::PageListEntry> out;
        for (auto& e : pages::list_vault_pages(dir.path()))
            if (e.meta.folder == "ai") out.push_back(std::move(e));
        return out;
    }
};

J body_of(const Response& r) {
    return J::parse(r.body);
}

std::string service_page_text(std::string_view title, std::string_view folder, std::string_view body,
                              std::vector<std::string> tags = {}, bool encrypted = false) {
    pages::PageMeta meta;
    meta.id = std::string(title) + "-id";
    meta.title = std::string(title);
    meta.folder = std::string(folder);
    meta.tags = std::move(tags);
    meta.encrypted = encrypted;
    meta.created_at = meta.updated_at = *base::UtcDateTime::parse_rfc3339("2026-01-02T03:04:05Z");
    return *pages::render_page_text(meta, body);
}

TEST(StoreSecret, CreatesThenExtendsTheServicePage) {
    Fixture f;
    Response r = f.store({{"service", "billing"},
                          {"label", "Personal"},
                          {"fields", {{"password", "hunter2"}, {"username", "ann"}}},
                          {"tags", {"billing"}}});
    ASSERT_EQ(r.status, 200) << r.body;
    J j = body_of(r);
    const std::string path = j["path"];
    EXPECT_TRUE(path.starts_with("ai/")) << path;
    EXPECT_EQ(j["title"], "billing");
    EXPECT_EQ(j["folder"], "ai");
    EXPECT_EQ(j["tags"], J::array({"billing"}));
    EXPECT_EQ(j["agent_ns"], "mcp");
    EXPECT_EQ(j["custom_meta"], J({{"source", "mcp"}}));
    EXPECT_FALSE(j.contains("warnings"));
    EXPECT_EQ(j["references"].dump(), J({{"password", "nuvrel://secret/" + path + "?block=Personal#password"},
                                         {"username", "nuvrel://secret/" + path + "?block=Personal#username"}})
                                          .dump());
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys.back(), "references");
    EXPECT_EQ(keys[keys.size() - 3], "content");
    EXPECT_EQ(f.host->pages_changed, 1);

    // Another label joins the page; the first label again edits only its own block.
    ASSERT_EQ(f.store({{"service", "billing"}, {"label", "Work"}, {"fields", {{"password", "w"}}}}).status, 200);
    r = f.store({{"service", "billing"},
                 {"label", "Personal"},
                 {"fields", {{"password", ""}, {"pin", "1234"}}},
                 {"tags", {"prod", "billing", "prod"}},
                 {"agent_ns", "ci"}});
    ASSERT_EQ(r.status, 200) << r.body;
    j = body_of(r);
    EXPECT_EQ(j["path"], path);
    EXPECT_EQ(j["tags"], J::array({"billing", "prod"}));
    EXPECT_EQ(j["agent_ns"], "ci");
    EXPECT_TRUE(j["references"].contains("password"));
    ASSERT_EQ(f.ai_pages().size(), 1u);

    const std::string file = slurp(f.dir / path);
    EXPECT_EQ(file.find("hunter2"), std::string::npos);
    auto page = pages::parse_page_text(file);
    ASSERT_TRUE(page);
    const auto blocks = pages::parse_secret_blocks(pages::decrypt_secret_blocks(page->body, f.key));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].label, "Personal");
    ASSERT_EQ(blocks[0].fields.size(), 2u);
    EXPECT_EQ(blocks[0].fields[0].key, "username");
    EXPECT_EQ(blocks[0].fields[1].key, "pin");
    EXPECT_EQ(blocks[1].label, "Work");
    EXPECT_EQ(pages::locate_secret_blocks(page->body).size(), 2u);
    for (const auto& b : pages::locate_secret_blocks(page->body)) EXPECT_TRUE(b.encrypted);
}

TEST(StoreSecret, ExistingTagsStayInFrontAndMatchingIsExact) {
    Fixture f;
    spit(f.dir / "ai/old.md", service_page_text("billing", "ai", "", {"old"}));
    spit(f.dir / "ai/deep/other.md", service_page_text("Billing2", "ai", ""));
    spit(f.dir / "ai/deep/moved.md", service_page_text("billing", "ai", ""));
    spit(f.dir / "general/elsewhere.md", service_page_text("billing", "general", ""));
    Response r = f.store({{"service", "billing"}, {"label", "L"}, {"tags", {"prod", "billing", "prod"}}});
    ASSERT_EQ(r.status, 200) << r.body;
    J j = body_of(r);
    EXPECT_EQ(j["path"], "ai/old.md");
    EXPECT_EQ(j["tags"], J::array({"old", "billing", "prod"}));
    EXPECT_EQ(j["references"], J::object());
    r = f.store({{"service", "Billing"}, {"label", "L"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(body_of(r)["path"], "ai/old.md");
}

TEST(StoreSecret, Refusals) {
    Fixture f;
    auto expect_error = [&](const J& body, int status, std::string_view code, std::string_view message) {
        const Response r = f.store(body);
        EXPECT_EQ(r.status, status) << body.dump().substr(0, 200);
        const J j = body_of(r);
        EXPECT_EQ(j["error"]["code"], code);
        EXPECT_EQ(j["error"]["message"], message) << body.dump().substr(0, 200);
    };
    const std::string len = "invalid folder name: service must be 1-64 characters";
    const std::string chars = "invalid folder name: service must be alphanumeric with hyphens, underscores, or dots";
    expect_error({{"service", ""}, {"label", "L"}}, 500, "INTERNAL_ERROR", len);
    expect_error({{"service", std::string(65, 's')}, {"label", "L"}}, 500, "INTERNAL_ERROR", len);
    expect_error({{"service", "caf\xc3\xa9"}, {"label", "L"}}, 500, "INTERNAL_ERROR", chars);
    expect_error({{"service", "a/b"}, {"label", "L"}}, 500, "INTERNAL_ERROR", chars);
    expect_error({{"service", "a..b"}, {"label", "L"}}, 500, "INTERNAL_ERROR",
                 "invalid folder name: service cannot contain ..");
    expect_error({{"service", "s"}, {"label", " \t "}}, 500, "INTERNAL_ERROR",
                 "invalid folder name: label cannot be empty");
    J many = J::object();
    for (int i = 0; i < 65; ++i) many["f" + std::to_string(100 + i)] = "v";
    expect_error({{"service", "s"}, {"label", "L"}, {"fields", many}}, 500, "INTERNAL_ERROR",
                 "secret block error: too many fields (max 64)");
    expect_error({{"service", "s"}, {"label", "L"}, {"fields", {{"k", std::string(32769, 'v')}}}}, 500,
                 "INTERNAL_ERROR", "secret block error: field value too large (max 32768 bytes)");
    const std::string control =
        "secret block error: Secret label and field values may not contain newlines or control characters";
    expect_error({{"service", "s"}, {"label", "a\nb"}}, 500, "INTERNAL_ERROR", control);
    expect_error({{"service", "s"}, {"label", "L"}, {"fields", {{"k", "a\x01"}}}}, 500, "INTERNAL_ERROR", control);
    // Front matter the reader could not take back: refused before any page exists.
    const Response big = f.store({{"service", "s"}, {"label", "L"}, {"tags", {std::string(70000, 't')}}});
    EXPECT_EQ(big.status, 400);
    EXPECT_EQ(body_of(big)["error"]["code"], "BAD_REQUEST");
    EXPECT_TRUE(
        std::string(body_of(big)["error"]["message"]).starts_with("invalid frontmatter: frontmatter too large"));
    EXPECT_TRUE(f.ai_pages().empty());

    // Accepted at the limits.
    many.erase("f164");
    EXPECT_EQ(f.store({{"service", std::string(64, 's')}, {"label", " Work "}, {"fields", many}}).status, 200);
    EXPECT_EQ(f.store({{"service", "a.b"}, {"label", "L\tM"}, {"fields", {{"k", std::string(32768, 'v')}}}}).status,
              200);

    const Response notes = f.store({{"service", "s"}, {"label", "L"}}, kNotes);
    EXPECT_EQ(notes.status, 403);
    EXPECT_EQ(notes.body, R"({"error":{"code":"SCOPE_INSUFFICIENT","message":"Notes token cannot store secrets"}})");
    EXPECT_EQ(f.call(api_store_secret, kSecrets, R"({"service":"s"})").status, 422);

    // A client limited to namespaces marks pages only as its own; the default is a namespace too.
    const std::size_t before = f.ai_pages().size();
    for (const J& ns : {J("b"), J(" a"), J(nullptr)}) {
        J body = {{"service", "limited"}, {"label", "L"}, {"fields", {{"k", "v"}}}};
        if (!ns.is_null()) body["agent_ns"] = ns;
        const std::string shown = ns.is_null() ? "mcp" : ns.get<std::string>();
        const Response r = f.store(body, kAgentA);
        EXPECT_EQ(r.status, 403) << shown;
        EXPECT_EQ(r.body, R"({"error":{"code":"SCOPE_INSUFFICIENT","message":"client 'Agent A' is not allowed )"
                          R"(memory namespace ')" +
                              shown + R"('"}})");
    }
    EXPECT_EQ(f.ai_pages().size(), before);
    const Response own = f.store({{"service", "limited"}, {"label", "L"}, {"agent_ns", "a"}}, kAgentA);
    EXPECT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(body_of(own)["agent_ns"], "a");

    ASSERT_TRUE(f.host->vault->clear_keys());
    const Response locked = f.store({{"service", "s"}, {"label", "L"}});
    EXPECT_EQ(locked.status, 403);
    EXPECT_EQ(
        locked.body,
        R"({"error":{"code":"VAULT_LOCKED","message":"Vault is locked — unlock the desktop app","details":{"reason":"Vault is locked"}}})");
    EXPECT_EQ(f.store({{"service", "s"}, {"label", "L"}}, kNotes).status, 403);
}

TEST(StoreSecret, BodyAsArrayAndLastFieldWins) {
    Fixture f;
    const Response r = f.call(api_store_secret, kSecrets,
                              R"(["svc", "L", {"password": "a", "password": "b", "login": "x@y.z / pw"}])");
    ASSERT_EQ(r.status, 200) << r.body;
    const J j = body_of(r);
    EXPECT_EQ(j["warnings"].size(), 2u);
    auto page = pages::parse_page_text(slurp(f.dir / std::string(j["path"])));
    ASSERT_TRUE(page);
    const auto blocks = pages::parse_secret_blocks(pages::decrypt_secret_blocks(page->body, f.key));
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(blocks[0].fields.size(), 2u);
    EXPECT_EQ(blocks[0].fields[0].key, "login");
    EXPECT_EQ(blocks[0].fields[1].value.view(), "b");
}

TEST(StoreSecret, WholeBodyEncryptedPageStaysWhole) {
    Fixture f;
    const std::string sealed = *pages::encrypt_full_body("intro\n", f.key);
    spit(f.dir / "ai/whole.md", service_page_text("svc", "ai", sealed, {}, true));
    const Response r = f.store({{"service", "svc"}, {"label", "L"}, {"fields", {{"password", "p"}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    const J j = body_of(r);
    EXPECT_TRUE(pages::is_encrypted_value(std::string(j["content"])));
    auto plain = pages::decrypt_full_body(std::string(j["content"]), f.key);
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->find(":::secret[L]"), std::string::npos);
}

TEST(StoreSecret, ConcurrentStoresForANewServiceMakeOnePage) {
    Fixture f;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&f, i] {
            auto r = store_secret(f.dir.path(), f.key, StoreSecretBody{"race", "L" + std::to_string(i), {}, {}, "mcp"},
                                  f.host->clock);
            EXPECT_TRUE(r) << (r ? "" : r.error().message);
        });
    for (auto& t : threads) t.join();
    const auto pages = f.ai_pages();
    ASSERT_EQ(pages.size(), 1u);
    auto page = pages::load_page(f.dir.path(), pages[0].path);
    ASSERT_TRUE(page);
    EXPECT_EQ(pages::list_secret_labels(page->content).size(), 8u);
}

TEST(ListSecrets, EntriesWithoutValues) {
    Fixture f;
    const std::string stored = *pages::encrypt_secret_blocks(":::secret[prod db]\npassword: x\n:::\n", f.key);
    spit(f.dir / "notes/a b.md",
         service_page_text("Production", "notes",
                           stored + "\n:::secret[DB]\nuser: plain\n:::\n```\n:::secret[F]\n:::\n```\n",
                           {"Prod", "ops"}));
    spit(f.dir / "other/c.md", service_page_text("Other", "production", ":::secret[Z]\nk: v\n:::\n"));
    spit(f.dir / "other/d.md", service_page_text("Other", "o", ":::secret[only-path-prod]\nk: v\n:::\n"));
    spit(f.dir / "notes/_media/m.md", service_page_text("Media", "notes", ":::secret[M]\nk: v\n:::\n"));
    spit(f.dir / ".hidden/h.md", service_page_text("Hidden", "h", ":::secret[H]\nk: v\n:::\n"));
    spit(f.dir / "notes/UP.MD", service_page_text("Up", "notes", ":::secret[U]\nk: v\n:::\n"));
    spit(f.dir / "notes/broken.md", "no front matter\n:::secret[B]\nk: v\n:::\n");
    spit(f.dir / "ai/memory/b/m.md", service_page_text("B mem", "ai/memory/b", ":::secret[NS]\nk: v\n:::\n"));
    fs::create_symlink(f.dir / "other/c.md", f.dir / "notes/link.md");

    Response r = f.list(kSecrets);
    ASSERT_EQ(r.status, 200);
    J j = body_of(r);
    std::vector<std::string> labels;
    for (const auto& e : j) labels.push_back(e["label"]);
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"DB", "NS", "Z", "only-path-prod", "prod db"}));
    for (const auto& e : j) {
        if (e["label"] != "prod db") continue;
        EXPECT_EQ(
            e.dump(),
            R"({"label":"prod db","encrypted":true,"page_title":"Production","page_path":"notes/a b.md","folder":"notes","tags":["Prod","ops"],"created_at":"2026-01-02T03:04:05Z","reference_prefix":"nuvrel://secret/notes/a%20b.md?block=prod%20db#"})");
    }
    EXPECT_EQ(r.body.find("plain"), std::string::npos);

    j = body_of(f.list(kNotes, "?q=PROD"));
    labels.clear();
    for (const auto& e : j) {
        EXPECT_FALSE(e.contains("encrypted"));
        labels.push_back(e["label"]);
    }
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"DB", "Z", "only-path-prod", "prod db"}));

    j = body_of(f.list(kAgentA));
    for (const auto& e : j) EXPECT_NE(e["label"], "NS");
    EXPECT_EQ(f.list(kSecrets, "?q=a&q=b").status, 400);
}

TEST(ListSecrets, WalkOrderAndRefusals) {
    Fixture f;
    spit(f.dir / "p.md",
         service_page_text("P", "", ":::secret[one]\n:::\n:::secret[two]\nk: v\n:::\n:::secret[three]\n"));
    const J j = body_of(f.list(kSecrets));
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0]["label"], "one");
    EXPECT_EQ(j[1]["label"], "two");
    EXPECT_EQ(j[2]["label"], "three");
    EXPECT_EQ(j[1]["encrypted"], false);

    nuvrel::testing::TempDir tmp("nuvrel-secrets");
    spit(tmp / ".vault/p.md", service_page_text("P", "", ":::secret[x]\nk: v\n:::\n"));
    EXPECT_TRUE(list_secret_blocks(tmp / ".vault").empty());

    f.host->vault->vault_path.lock_ignoring_poison()->reset();
    const Response r = f.list(kSecrets);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Vault is locked");
}

TEST(ReadSecret, FieldsByScope) {
    Fixture f;
    const std::string sealed =
        *pages::encrypt_secret_blocks(":::secret[Login]\nuser: a\npassword: p\nuser: b\n:::\n", f.key);
    auto other_key = base::SecretBytes(32, 7);
    const std::string foreign = *pages::encrypt_secret_blocks(":::secret[Old]\nk: v\n:::\n", other_key);
    spit(f.dir / "work/a b.md",
         service_page_text("Bank", "work", sealed + "\n" + foreign + "\n:::secret[Other]\nx: y\n:::\n"));

    Response r = f.read("work/a b.md");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(
        r.body,
        R"({"items":[{"label":"Login","fields":{"user":"b","password":"p"},"references":{"password":"nuvrel://secret/work/a%20b.md?block=Login#password","user":"nuvrel://secret/work/a%20b.md?block=Login#user"}},)"
        R"({"label":"Old","fields":{},"references":{}},)"
        R"({"label":"Other","fields":{"x":"y"},"references":{"x":"nuvrel://secret/work/a%20b.md?block=Other#x"}}]})");

    // By id: the references name the stored path.
    r = f.read("Bank-id");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("secret/work/a%20b.md?block"), std::string::npos);

    const std::string redacted =
        R"({"items":[{"label":"Login","fields":{"redacted":true}},{"label":"Old","fields":{"redacted":true}},{"label":"Other","fields":{"redacted":true}}]})";
    EXPECT_EQ(f.read("work/a b.md", kNotes).body, redacted);
    ASSERT_TRUE(f.host->vault->clear_keys());
    EXPECT_EQ(f.read("work/a b.md", kNotes).body, redacted);
    r = f.read("work/a b.md");
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find(R"("details":{"reason":"Vault is locked"})"), std::string::npos);
}

TEST(ReadSecret, Refusals) {
    Fixture f;
    spit(f.dir / "p.md", service_page_text("P", "", "no blocks\n"));
    spit(f.dir / "ai/memory/b/m.md", service_page_text("M", "ai/memory/b", ":::secret[x]\nk: v\n:::\n"));
    spit(f.dir / "w.md",
         service_page_text("W", "", *pages::encrypt_full_body(":::secret[x]\nk: v\n:::\n", f.key), {}, true));
    EXPECT_EQ(f.read("p.md").body, R"({"items":[]})");
    EXPECT_EQ(f.read("p.md", kNotes).body, R"({"items":[]})");
    EXPECT_EQ(f.read("w.md", kNotes).body, R"({"items":[]})");
    EXPECT_NE(f.read("w.md").body.find(R"("fields":{"k":"v"})"), std::string::npos);

    struct Case {
        std::string segment;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"nosuchid", 404, R"({"error":{"code":"NOT_FOUND","message":"Page not found: nosuchid"}})"},
        {"p-id", 404, R"({"error":{"code":"NOT_FOUND","message":"Page not found: p-id"}})"},
        {"missing.md", 404, R"({"error":{"code":"NOT_FOUND","message":"page not found: missing.md"}})"},
        {".securenotes/config.json", 404,
         R"({"error":{"code":"NOT_FOUND","message":"page not found: .securenotes/config.json"}})"},
        {"a/../p.md", 404, R"({"error":{"code":"NOT_FOUND","message":"page not found: a/../p.md"}})"},
    };
    for (const auto& c : cases) {
        const Response r = f.read(c.segment);
        EXPECT_EQ(r.status, c.status) << c.segment;
        EXPECT_EQ(r.body, c.body) << c.segment;
    }
    EXPECT_EQ(f.read("P-id").status, 200);
    const Response ns = f.read("ai/memory/b/m.md", kAgentA);
    EXPECT_EQ(ns.status, 403);
    EXPECT_EQ(
        ns.body,
        R"({"error":{"code":"SCOPE_INSUFFICIENT","message":"client 'Agent A' is not allowed memory namespace 'b'"}})");
    EXPECT_EQ(f.read("M-id", kAgentA).status, 403);
    f.host->vault->vault_path.lock_ignoring_poison()->reset();
    EXPECT_EQ(f.read("p.md").status, 403);
}

}  // namespace
}  // namespace nuvrel::api
