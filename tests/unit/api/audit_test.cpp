// The audit routes: which files the secrets audit reads and what it reports, and the plain-text
// refusals of both routes.
#include "api/routes/audit.hpp"

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "pages/page.hpp"
#include "pages/secret.hpp"
#include "support/fake_api_host.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::api::routes {
namespace {

namespace fs = std::filesystem;
using nuvrel::testing::spit;

std::string titled_page_text(std::string_view title, std::string_view body, bool encrypted = false) {
    pages::PageMeta meta;
    meta.id = "id";
    meta.title = std::string(title);
    meta.folder = "general";
    meta.encrypted = encrypted;
    return *pages::render_page_text(meta, body);
}

std::string shown(const std::vector<SecretStorageFinding>& findings) {
    std::string out;
    for (const auto& f : findings)
        out += f.page_path + "|" + f.page_title + "|" + f.kind + "|" + f.label.value_or("-") + "|" +
               (f.line ? std::to_string(*f.line) : "-") + "\n";
    return out;
}

TEST(AuditSecretStorage, WhatIsReadAndReported) {
    nuvrel::testing::TempDir tmp("nuvrel-audit");
    const fs::path v = tmp / "vault";
    auto key = base::random_array<32>();
    ASSERT_TRUE(key);
    const std::string leaky = ":::secret[Bank]\npassword: hunter2\n:::\nkey AKIAABCDEFGHIJKLMNOP here\n";
    spit(v / "general/leaky.md", titled_page_text("Leaky", leaky));
    spit(v / "general/sealed.md",
         titled_page_text("Sealed", *pages::encrypt_secret_blocks(":::secret[S]\npassword: x\n:::", *key)));
    spit(v / "general/empty.md", titled_page_text("Empty", ":::secret[E]\n\n:::\n"));
    spit(v / "general/fenced.md", titled_page_text("Fenced", "```\n:::secret[F]\npassword: x\n:::\n```\n"));
    spit(v / "general/open.md", titled_page_text("Open", "text\n:::secret[Unclosed]\npassword: x\n"));
    spit(v / "general/whole.md", titled_page_text("Whole", "AKIAABCDEFGHIJKLMNOP", true));
    spit(v / "general/broken.md", "no front matter AKIAABCDEFGHIJKLMNOP");
    spit(v / "general/latin1.md", titled_page_text("L", ":::secret[X]\npassword: \xe9\n:::"));
    spit(v / ".inbox/dropped.md", titled_page_text("Inbox", leaky));
    spit(v / "general/_media/note.md", titled_page_text("Media", leaky));
    spit(v / "general/UPPER.MD", titled_page_text("Upper", leaky));
    spit(v / "general/.md", titled_page_text("Dot", leaky));
    spit(tmp / "outside/secret.md", titled_page_text("Outside", leaky));
    fs::create_symlink(tmp / "outside/secret.md", v / "general/link-out.md");
    fs::create_symlink(v / "general/leaky.md", v / "general/link-in.md");
    fs::create_directory_symlink(tmp / "outside", v / "linked-folder");

    const auto got = audit_secret_storage(v);
    std::vector<SecretStorageFinding> sorted = got;
    std::ranges::stable_sort(sorted, {}, &SecretStorageFinding::page_path);
    EXPECT_EQ(shown(sorted),
              "general/leaky.md|Leaky|plaintext-secret-block|Bank|-\n"
              "general/leaky.md|Leaky|aws-access-key|-|4\n"
              "general/open.md|Open|plaintext-secret-block|Unclosed|-\n");
    // Within a page the block comes before the detector's finding.
    EXPECT_EQ(std::ranges::find(got, std::string("plaintext-secret-block"), &SecretStorageFinding::kind)->page_path,
              "general/leaky.md");
    auto leaky_first = std::ranges::find(got, std::string("general/leaky.md"), &SecretStorageFinding::page_path);
    EXPECT_EQ(leaky_first->kind, "plaintext-secret-block");

    EXPECT_EQ(secret_storage_json({got.begin(), got.begin() + 0}), "[]");
    const std::vector<SecretStorageFinding> two{*leaky_first, *(leaky_first + 1)};
    EXPECT_EQ(
        secret_storage_json(two),
        R"([{"page_path":"general/leaky.md","page_title":"Leaky","kind":"plaintext-secret-block","label":"Bank","line":null},)"
        R"({"page_path":"general/leaky.md","page_title":"Leaky","kind":"aws-access-key","label":null,"line":4}])");
}

TEST(AuditSecretStorage, DotNamedVaultFolderIsStillRead) {
    nuvrel::testing::TempDir tmp("nuvrel-audit");
    const fs::path v = tmp / ".vault";
    spit(v / "a.md", titled_page_text("A", ":::secret[A]\nk: v\n:::"));
    EXPECT_EQ(audit_secret_storage(v).size(), 1u);
}

TEST(AuditRoutes, Refusals) {
    auto host = std::make_shared<nuvrel::testing::FakeApiHost>();
    const ApiContext ctx{host};
    const Request req;
    const std::map<std::string, std::string> params;
    const AuthInfo notes_who{"c1", "n", std::nullopt, vault::ClientScope::Notes, {}};
    const AuthInfo secrets_who{"c2", "s", std::nullopt, vault::ClientScope::Secrets, {}};
    const RouteInput notes{ctx, req, &notes_who, params};
    const RouteInput secrets{ctx, req, &secrets_who, params};
    auto expect_text = [](const Response& r, int status, std::string_view body) {
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, body);
    };
    expect_text(api_audit_rotation(notes), 403, "Secrets token required to audit rotation");
    expect_text(api_audit_secrets(notes), 403, "Secrets token required to audit secret storage");
    expect_text(api_audit_rotation(secrets), 403, "Vault is locked");
    expect_text(api_audit_secrets(secrets), 403, "Vault is locked");

    // A folder without a key: the secrets audit needs none, the rotation audit does.
    nuvrel::testing::TempDir tmp("nuvrel-audit");
    ASSERT_TRUE(host->vault->set_vault_path(tmp.path()));
    expect_text(api_audit_rotation(secrets), 403, "Vault is locked");
    const Response s = api_audit_secrets(secrets);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.content_type, "application/json");
    EXPECT_EQ(s.body, "[]");

    auto key = base::random_array<32>();
    ASSERT_TRUE(key && host->vault->set_master_key(base::SecretBytes(key->begin(), key->end())));
    const Response r = api_audit_rotation(secrets);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"max_age_days":180,"due":[]})");
}

}  // namespace
}  // namespace nuvrel::api::routes
