// The sharing commands through the dispatcher over a temporary open vault and the loopback
// stand-in of the services: what is sent, what is answered, and what imports leave on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "commands/dispatcher.hpp"
#include "history/git_state.hpp"
#include "hosted/devices.hpp"
#include "pages/page_ops.hpp"
#include "search/search_state.hpp"
#include "sharing/identity.hpp"
#include "sharing/service.hpp"
#include "support/command_fixture.hpp"
#include "support/files.hpp"
#include "support/run_command.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_vault.hpp"
#include "support/test_clock.hpp"
#include "vault/vault_state.hpp"

namespace {

using namespace nuvrel::commands;
namespace fs = std::filesystem;
using json = nlohmann::json;
using nuvrel::testing::slurp;

const std::string kSharedPem =
    "intro\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n";

class ShareCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        nuvrel::history::GitStateOptions go;
        go.clock = &clock_;
        go.start_worker = false;
        vault_ = commands_.manage(std::make_shared<VaultState>());
        search_ = commands_.manage(std::make_shared<SearchState>());
        git_ = commands_.manage(std::make_shared<GitState>(go));
        saved_origin_ = nuvrel::sharing::service_origin();
        nuvrel::sharing::set_service_origin(service_.url());
    }
    void TearDown() override { nuvrel::sharing::set_service_origin(saved_origin_); }

    void open_vault(bool with_token = true) {
        key_ = dir_.open(*vault_, search_.get());
        if (with_token) {
            ASSERT_TRUE(nuvrel::hosted::write_sync_account_token(dir_.path(), key_, "acct-token-1"));
        }
    }
    std::string make_page(const std::string& content) {
        Reply r = call("create_page", {{"title", "Ops"}, {"folder", "work"}, {"content", content}});
        EXPECT_TRUE(r.ok) << r.json;
        return json::parse(r.json)["path"];
    }
    Reply call(std::string_view name, const json& args) { return commands_.call(name, args.dump()); }
    json ok(std::string_view name, const json& args) {
        Reply r = call(name, args);
        EXPECT_TRUE(r.ok) << name << ": " << r.json;
        return r.ok ? json::parse(r.json) : json();
    }
    json err(std::string_view name, const json& args) {
        Reply r = call(name, args);
        EXPECT_FALSE(r.ok) << name << ": " << r.json;
        return json::parse(r.json);
    }
    void reply(const json& r) { service_.post("/__control/replies", r.dump()); }
    json requests() { return json::parse(service_.get("/__control/requests")); }
    static std::string body_of(const json& r) {
        auto b = nuvrel::base::base64_decode(r["body"].get<std::string>());
        return std::string(nuvrel::base::as_text(*b));
    }
    std::string pending_title() {
        auto v = git_->view_batch();
        return v && v->pending_title ? *v->pending_title : "<none>";
    }
    // The payload opened by python3-argon2 and python3-cryptography.
    std::string peer_open(const std::string& package, const std::string& password) {
        nuvrel::testing::TempDir tmp;
        const auto script = tmp / "open.py";
        std::FILE* f = std::fopen(script.c_str(), "w");
        std::fputs(R"(import base64, json, sys
from argon2.low_level import hash_secret_raw, Type
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
pkg = json.loads(open(sys.argv[1]).read())
key = hash_secret_raw(sys.argv[2].encode(), base64.b64decode(pkg["salt"]), time_cost=3, memory_cost=65536,
                      parallelism=4, hash_len=32, type=Type.ID, version=0x13)
raw = base64.b64decode(pkg["payload"])
sys.stdout.write(AESGCM(key).decrypt(raw[:12], raw[12:], None).decode())
)",
                   f);
        std::fclose(f);
        const auto pkg = tmp / "pkg.json";
        f = std::fopen(pkg.c_str(), "w");
        std::fputs(package.c_str(), f);
        std::fclose(f);
        auto out = nuvrel::testing::run_command("/usr/bin/python3 " + nuvrel::testing::shell_quote(script.string()) +
                                                " " + nuvrel::testing::shell_quote(pkg.string()) + " " +
                                                nuvrel::testing::shell_quote(password));
        EXPECT_EQ(out.exit_code, 0);
        return out.out;
    }

    nuvrel::testing::TestClock clock_;
    nuvrel::testing::CommandFixture commands_;
    nuvrel::testing::TempVault dir_;
    nuvrel::testing::StandIn service_{std::string(NUVREL_SOURCE_DIR) + "/tests/standins/sync_service.py"};
    std::string saved_origin_;
    std::shared_ptr<VaultState> vault_;
    std::shared_ptr<SearchState> search_;
    std::shared_ptr<GitState> git_;
    nuvrel::base::SecretBytes key_;
};

TEST_F(ShareCommandsTest, SecretShareSendsTheSealedBlockAndNoSecret) {
    open_vault();
    const auto path = make_page("top\n:::secret[Mail]\nuser: alice\n\nport: 8443:tls\nnote\n:::\n");
    reply({{"path", "/api/v1/shares"}, {"status", 201}, {"body", R"({"id":"Ab1","url":"https://s/Ab1"})"}});
    json r = ok("create_secret_share", {{"path", path},
                                        {"secretLabel", "Mail"},
                                        {"password", "hunter2hunter2"},
                                        {"expiresHours", 0},
                                        {"recipientEmail", "bob@example.org"},
                                        {"burnAfterReading", true}});
    EXPECT_EQ(r["id"], "Ab1");
    EXPECT_EQ(r["url"], "https://s/Ab1");
    auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["path"], "/api/v1/shares?burn=true");
    std::vector<std::string> names;
    for (const auto& h : got[0]["headers"])
        if (h[0] != "Host" && h[0] != "Accept" && h[0] != "Content-Length") names.push_back(h[0]);
    EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "X-Device-Id", "Content-Type", "X-Share-Recipient"}));
    const std::string sent = body_of(got[0]);
    EXPECT_EQ(sent, r["package_json"].get<std::string>());
    EXPECT_EQ(sent.find("alice"), std::string::npos);
    EXPECT_EQ(sent.find("hunter2"), std::string::npos);
    EXPECT_EQ(peer_open(sent, "hunter2hunter2"),
              R"({"label":"Mail","fields":[{"key":"user","value":"alice"},{"key":"port","value":"8443:tls"},)"
              R"({"key":"","value":"note"}]})");
    const auto device = nuvrel::sharing::read_sharing_identity(dir_.path()).device_id;
    bool bearer = false, device_sent = false;
    for (const auto& h : got[0]["headers"]) {
        bearer |= h[0] == "Authorization" && h[1] == "Bearer acct-token-1";
        device_sent |= h[0] == "X-Device-Id" && h[1] == device;
    }
    EXPECT_TRUE(bearer);
    EXPECT_TRUE(device_sent);
}

TEST_F(ShareCommandsTest, FailuresBeforeTheUploadSendNothing) {
    open_vault();
    const auto path = make_page("body\n:::secret[Mail]\nuser: a\n:::\n");
    const json page_args = {{"path", path},
                            {"password", "1234567"},
                            {"expiresHours", 1},
                            {"recipientEmail", ""},
                            {"burnAfterReading", false}};
    EXPECT_EQ(err("create_page_share", page_args), "PasswordTooShort");
    json missing = page_args;
    missing["path"] = "work/none.md";
    missing["password"] = "12345678";
    EXPECT_EQ(err("create_page_share", missing), json({{"PageNotFound", "work/none.md"}}));
    EXPECT_EQ(err("create_passwordless_secret_share",
                  {{"path", path}, {"secretLabel", "mail"}, {"expiresHours", 0}, {"burnAfterReading", false}}),
              json({{"SecretNotFound", "mail"}}));
    EXPECT_TRUE(requests().empty());
}

TEST_F(ShareCommandsTest, NoAccountTokenRefusesTheUpload) {
    open_vault(false);
    fs::create_directories(dir_ / ".securenotes");
    nuvrel::testing::spit(dir_ / ".securenotes/config.json", "{}");
    const auto path = make_page("plain");
    EXPECT_EQ(err("create_passwordless_page_share", {{"path", path}, {"expiresHours", 0}, {"burnAfterReading", false}}),
              json({{"Server", "not signed in: no account token for the sharing service"}}));
    EXPECT_TRUE(requests().empty());
}

TEST_F(ShareCommandsTest, LockedVault) {
    const json create = {{"path", "a.md"},    {"secretLabel", "L"},        {"password", "12345678"},
                         {"expiresHours", 0}, {"recipientEmail", nullptr}, {"burnAfterReading", false}};
    for (const char* name : {"create_page_share", "create_secret_share", "create_passwordless_page_share",
                             "create_passwordless_secret_share", "check_server"})
        EXPECT_EQ(err(name, create), "VaultLocked") << name;
    EXPECT_EQ(err("register_email", {{"email", "a@b"}}), "VaultLocked");
    EXPECT_EQ(err("verify_email", {{"email", "a@b"}, {"code", "1"}}), "VaultLocked");
    EXPECT_EQ(err("get_email_state", json::object()), "vault is locked");
    EXPECT_EQ(err("import_shared_page", {{"title", "t"}, {"tags", json::array()}, {"folder", "f"}, {"content", "c"}}),
              "VaultLocked");
    EXPECT_EQ(err("import_shared_secret", {{"label", "t"}, {"fields", json::array()}, {"folder", "f"}}), "VaultLocked");
    EXPECT_TRUE(requests().empty());
}

TEST_F(ShareCommandsTest, PasswordlessPageShareOpensFromItsLink) {
    open_vault();
    const auto path = make_page("see ![plan](_media/p.png)\n:::secret[K]\npw: s3cret\n:::\n");
    reply({{"path", "/api/v1/shares"}, {"status", 201}, {"body", R"({"id":"Zz9","url":"https://s/Zz9"})"}});
    json r = ok("create_passwordless_page_share", {{"path", path}, {"expiresHours", 24}, {"burnAfterReading", false}});
    const std::string url = r["url"];
    ASSERT_TRUE(url.starts_with("https://s/Zz9#"));
    const std::string code = url.substr(std::string("https://s/Zz9#").size());
    ASSERT_EQ(code.size(), 43u);
    for (const auto& q : requests()) {
        EXPECT_EQ(q.dump().find(code), std::string::npos);
        EXPECT_EQ(body_of(q).find(code), std::string::npos);
    }

    const std::string package = r["package_json"];
    for (int k = 0; k < 2; ++k)
        reply({{"path", "/api/v1/shares/Zz9"}, {"method", "GET"}, {"status", 200}, {"body", package}});
    json opened = ok("open_share", {{"shareId", url}, {"password", ""}});
    EXPECT_EQ(opened["type"], "page");
    EXPECT_EQ(opened["title"], "Ops");
    EXPECT_EQ(opened["folder"], "work");
    EXPECT_EQ(opened["content"], "see [Image: plan]\n:::secret[K]\npw: s3cret\n:::\n");
    EXPECT_TRUE(opened.contains("expires_at"));
    EXPECT_EQ(err("open_share", {{"shareId", url}, {"password", "wrong password"}}), "Decryption");

    const auto before = requests().size();
    EXPECT_EQ(err("open_share", {{"shareId", "bad-id"}, {"password", ""}}),
              json({{"InvalidPackage", "invalid share ID format"}}));
    EXPECT_EQ(err("open_share", {{"shareId", "https://s/Zz9#"}, {"password", ""}}),
              json({{"InvalidPackage", "this share needs its access code"}}));
    EXPECT_EQ(requests().size(), before);
}

TEST_F(ShareCommandsTest, ServiceAnswersReachTheInterface) {
    reply({{"path", "/api/v1/shares/A1"}, {"method", "GET"}, {"status", 404}, {"body", ""}});
    reply({{"path", "/api/v1/shares/A1"}, {"method", "GET"}, {"status", 410}, {"body", ""}});
    EXPECT_EQ(err("preview_share", {{"shareId", "A1"}}), json({{"InvalidPackage", "share not found"}}));
    EXPECT_EQ(err("open_share", {{"shareId", "A1"}, {"password", "12345678"}}), "Expired");
    const std::string pkg =
        R"({"nuvrel_share":2,"type":"page","created_at":"2024-05-01T09:30:00.5Z","expires_at":"2024-05-02T09:30:00Z",)"
        R"("title":"T","salt":"AAECAwQFBgcICQoLDA0ODw==","payload":"AAAA"})";
    reply({{"path", "/api/v1/shares/A1"}, {"method", "GET"}, {"status", 200}, {"body", pkg}});
    reply({{"path", "/api/v1/shares/A1"}, {"method", "GET"}, {"status", 200}, {"body", pkg}});
    EXPECT_EQ(err("open_share", {{"shareId", "A1"}, {"password", "12345678"}}),
              json({{"InvalidPackage", "unsupported format version"}}));
    Reply preview = call("preview_share", {{"shareId", "https://s/x/A1?q#code"}});
    ASSERT_TRUE(preview.ok) << preview.json;
    EXPECT_EQ(preview.json,
              R"({"id":"A1","title":"T","share_type":"page","created_at":"2024-05-01T09:30:00.500+00:00",)"
              R"("expires_at":"2024-05-02T09:30:00+00:00","expired":true})");
}

TEST_F(ShareCommandsTest, ImportedSecretIsStoredEncryptedAndReadsBack) {
    open_vault();
    json page =
        ok("import_shared_secret",
           {{"label", "a]b"}, {"fields", {{{"key", "user"}, {"value", "x:::y"}, {"extra", 1}}}}, {"folder", "inbox"}});
    EXPECT_EQ(page["meta"]["title"], "a]b");
    EXPECT_EQ(page["content"], "# a\\]b\n\n:::secret[a\\]b]\nuser: x\\:\\:\\:y\n:::\n");
    const std::string file = slurp(dir_ / page["path"].get<std::string>());
    EXPECT_NE(file.find("enc:v1:"), std::string::npos);
    EXPECT_EQ(file.find("x\\:\\:\\:y"), std::string::npos);
    EXPECT_EQ(pending_title(), "a]b");
    json read = ok("read_page", {{"path", page["path"]}});
    EXPECT_EQ(read["content"], page["content"]);

    EXPECT_EQ(err("import_shared_secret",
                  {{"label", "L"}, {"fields", {{{"key", "k"}, {"value", "v\n:::\nout"}}}}, {"folder", "inbox"}}),
              json({{"Io", "secret block error: InvalidInput"}}));
    EXPECT_EQ(err("import_shared_secret", {{"label", "L"}, {"fields", json::array()}, {"folder", "/x"}}).begin().key(),
              "Io");
}

TEST_F(ShareCommandsTest, ImportedPageWithAKeyOutsideABlockIsEncryptedWhole) {
    open_vault();
    json page = ok("import_shared_page",
                   {{"title", "Keys"}, {"tags", {"ops", "ssh"}}, {"folder", "inbox"}, {"content", kSharedPem}});
    EXPECT_EQ(page["content"], kSharedPem);
    EXPECT_EQ(page["meta"]["tags"], json({"ops", "ssh"}));
    const std::string file = slurp(dir_ / page["path"].get<std::string>());
    EXPECT_EQ(file.find("BEGIN"), std::string::npos);
    EXPECT_NE(file.find("ops"), std::string::npos);
    EXPECT_EQ(pending_title(), "Keys");
    EXPECT_EQ(ok("read_page", {{"path", page["path"]}})["content"], kSharedPem);

    json plain =
        ok("import_shared_page",
           {{"title", "P"}, {"tags", json::array()}, {"folder", "inbox"}, {"content", ":::secret[x]\na: b\n:::\n"}});
    const std::string plain_file = slurp(dir_ / plain["path"].get<std::string>());
    EXPECT_EQ(plain_file.find("a: b"), std::string::npos);
    EXPECT_EQ(plain["content"], ":::secret[x]\na: b\n:::\n");
}

TEST_F(ShareCommandsTest, ImportedPageKeepsItsBodyByteForByte) {
    open_vault();
    const struct {
        std::string text, last_line;
    } bodies[] = {
        {"plain words", "plain words"},
        {":::secret[x]\na: b\n:::", "\n:::"},
        {"intro\n:::secret[x]\na: b\n:::\nafter", ":::\nafter"},
    };
    for (const auto& b : bodies) {
        for (const std::string ending : {"", "\n", "\n\n"}) {
            const std::string content = b.text + ending;
            SCOPED_TRACE(content);
            json page = ok("import_shared_page",
                           {{"title", "Kept"}, {"tags", json::array()}, {"folder", "inbox"}, {"content", content}});
            const std::string path = page["path"];
            EXPECT_EQ(ok("read_page", {{"path", path}})["content"], content);
            // The file as stored, before any reader opens it: sealed, and ending as given.
            const auto stored = nuvrel::pages::parse_page_text(slurp(dir_ / path));
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->body.find("a: b"), std::string::npos);
            EXPECT_TRUE(stored->body.ends_with(b.last_line + ending)) << stored->body;
        }
    }
}

TEST_F(ShareCommandsTest, ImportedPageRefusesAMediaFolder) {
    open_vault();
    const json args = {{"title", "M"}, {"tags", json::array()}, {"content", "x\n"}};
    for (const char* folder : {"_media", "a/_media", "_media/b"}) {
        json a = args;
        a["folder"] = folder;
        EXPECT_EQ(err("import_shared_page", a), json({{"Io", "invalid folder name: invalid segment in path: _media"}}))
            << folder;
    }
    EXPECT_FALSE(fs::exists(dir_ / "_media"));
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    for (const char* folder : {"media", "x_media"}) {
        json a = args;
        a["folder"] = folder;
        const std::string path = ok("import_shared_page", a)["path"];
        EXPECT_TRUE(path.starts_with(std::string(folder) + "/")) << path;
        EXPECT_EQ(ok("list_pages", json::object()).dump().find(path) != std::string::npos, true) << path;
    }
}

TEST_F(ShareCommandsTest, EmailRegistrationAndServerCheck) {
    open_vault();
    EXPECT_EQ(ok("get_email_state", json::object()), json::parse("[null,false]"));
    reply({{"path", "/api/v1/register"}, {"status", 409}, {"body", R"({"error":"taken"})"}});
    EXPECT_EQ(err("register_email", {{"email", "A@b "}}), json({{"Server", "409 Conflict: taken"}}));
    EXPECT_EQ(ok("get_email_state", json::object()), json::parse("[null,false]"));
    reply({{"path", "/api/v1/register"}, {"status", 200}, {"body", ""}});
    EXPECT_TRUE(ok("register_email", {{"email", "A@b "}}).is_null());
    EXPECT_EQ(ok("get_email_state", json::object()), json::parse(R"(["A@b ",false])"));

    reply({{"path", "/api/v1/check"}, {"status", 200}, {"body", R"({"shares":[]})"}});
    EXPECT_EQ(call("check_server", json::object()).json, R"({"shares":[],"update":null})");
    reply({{"path", "/api/v1/verify"}, {"status", 200}, {"body", "{}"}});
    EXPECT_TRUE(ok("verify_email", {{"email", "c@d"}, {"code", "42"}}).is_null());
    EXPECT_EQ(ok("get_email_state", json::object()), json::parse(R"(["c@d",true])"));
    reply({{"path", "/api/v1/check"}, {"status", 200}, {"body", R"({"nope":1})"}});
    EXPECT_EQ(err("check_server", json::object()).begin().key(), "Server");

    const auto device = nuvrel::sharing::read_sharing_identity(dir_.path()).device_id;
    auto got = requests();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(body_of(got[1]), R"({"device_id":")" + device + R"(","email":"A@b "})");
    EXPECT_EQ(body_of(got[2]), R"({"device_id":")" + device + R"(","app_version":"4.2.0","email":null})");
    EXPECT_EQ(body_of(got[3]), R"({"device_id":")" + device + R"(","email":"c@d","code":"42"})");
    EXPECT_EQ(body_of(got[4]), R"({"device_id":")" + device + R"(","app_version":"4.2.0","email":"c@d"})");
}

}  // namespace
