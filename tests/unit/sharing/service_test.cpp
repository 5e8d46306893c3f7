#include "sharing/service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "sharing/identity.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::sharing {
namespace {

using K = ShareError::Kind;
using testing::StandIn;

std::string script() {
    return std::string(NUVREL_SOURCE_DIR) + "/tests/standins/sync_service.py";
}

// Points the calls at the stand-in for one test.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = service_origin();
        set_service_origin(s_.url());
    }
    void TearDown() override { set_service_origin(saved_); }
    void reply(const nlohmann::json& r) { s_.post("/__control/replies", r.dump()); }
    nlohmann::json requests() { return nlohmann::json::parse(s_.get("/__control/requests")); }
    static std::string body_of(const nlohmann::json& r) {
        auto b = base::base64_decode(r["body"].get<std::string>());
        return std::string(base::as_text(*b));
    }
    // The headers this program adds, by name, in the order sent.
    static std::vector<std::pair<std::string, std::string>> own_headers(const nlohmann::json& r) {
        // A vector of pairs instead of a map keeps the sending order and would show a header sent
        // twice.
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& h : r["headers"]) {
            const auto name = h[0].get<std::string>();
            if (name == "Host" || name == "Accept" || name == "Content-Length") continue;
            out.emplace_back(name, h[1].get<std::string>());
        }
        return out;
    }

    StandIn s_{script()};
    std::string saved_;
};

// Every value is fixed, the time included, so packages built by separate calls serialize to the
// same text. Comparisons with package_json(small_package()) depend on that.
SharePackage small_package() {
    SharePackage p;
    p.type = "secret";
    p.created_at = UtcDateTime::from_unix(1'700'000'000);
    p.title = "t";
    p.salt = "AAECAwQFBgcICQoLDA0ODw==";
    p.payload = "cGF5bG9hZA==";
    return p;
}

TEST(ShareReplyTextTest, ErrorMessageOfAReply) {
    struct Case {
        long status;
        std::string body;
        std::string want;
    };
    // The error member is used if the whole body parses as an object and that member is a string.
    // Otherwise the body is quoted unchanged: a number, an object or null under "error", an array,
    // plain words, or valid JSON followed by other text. An empty body still leaves the colon and
    // blank at the end.
    const Case cases[] = {
        {404, R"({"error":"gone away"})", "404 Not Found: gone away"},
        {500, "", "500 Internal Server Error: "},
        {400, R"({"error":5})", R"(400 Bad Request: {"error":5})"},
        {400, R"({"error":{"a":1}})", R"(400 Bad Request: {"error":{"a":1}})"},
        {400, R"({"error":null})", R"(400 Bad Request: {"error":null})"},
        {422, "plain words", "422 Unprocessable Entity: plain words"},
        {599, R"({"error":"x"})", "599 <unknown status code>: x"},
        {409, R"({"error":"x"} tail)", R"(409 Conflict: {"error":"x"} tail)"},
        {409, R"(["error"])", R"(409 Conflict: ["error"])"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_failure_text(c.status, c.body), c.want) << c.body;
}

TEST_F(ServiceTest, UploadSendsItsHeadersInOrderAndTheExactPackageText) {
    // The reply carries a package_json of its own, "x", to show that the result holds the text
    // that was sent and not what the service returned.
    reply({{"path", "/api/v1/shares"},
           {"status", 201},
           {"body", R"({"id":"Ab1","url":"https://s/Ab1","package_json":"x"})"}});
    auto r =
        upload_share_package(small_package(), "tok-1", "0123456789abcdef0123456789abcdef", true, "bob@example.org");
    ASSERT_TRUE(r) << r.error().to_json();
    EXPECT_EQ(r->id, "Ab1");
    EXPECT_EQ(r->url, "https://s/Ab1");
    EXPECT_EQ(r->package_json, package_json(small_package()));
    // ordered_json keeps the order of insertion, where plain nlohmann::json would sort the keys,
    // so this also fixes the order id, url, package_json.
    EXPECT_EQ(
        upload_response_json(*r),
        nlohmann::ordered_json({{"id", "Ab1"}, {"url", "https://s/Ab1"}, {"package_json", r->package_json}}).dump());
    auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["method"], "POST");
    EXPECT_EQ(got[0]["path"], "/api/v1/shares?burn=true");
    EXPECT_EQ(own_headers(got[0]),
              (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer tok-1"},
                                                                {"X-Device-Id", "0123456789abcdef0123456789abcdef"},
                                                                {"Content-Type", "application/json"},
                                                                {"X-Share-Recipient", "bob@example.org"}}));
    EXPECT_EQ(body_of(got[0]), r->package_json);
}

TEST_F(ServiceTest, UploadWithoutBurnOrRecipient) {
    // One reply for each of the two uploads below.
    reply({{"path", "/api/v1/shares"}, {"status", 200}, {"body", R"({"id":"A","url":"u"})"}});
    reply({{"path", "/api/v1/shares"}, {"status", 200}, {"body", R"({"id":"A","url":"u"})"}});
    ASSERT_TRUE(upload_share_package(small_package(), "t", "d", false, std::nullopt));
    // An empty recipient counts as no recipient: the header is left out, not sent with an empty
    // value.
    ASSERT_TRUE(upload_share_package(small_package(), "t", "d", false, ""));
    auto got = requests();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
        EXPECT_EQ(r["path"], "/api/v1/shares");
        // The three left are Authorization, X-Device-Id and Content-Type. X-Share-Recipient would
        // be the fourth.
        EXPECT_EQ(own_headers(r).size(), 3u);
    }
}

TEST_F(ServiceTest, UploadFailures) {
    struct Case {
        nlohmann::json reply;
        ShareError want;
    };
    // A bad status, a success without the required url, and a success that is not JSON all surface
    // as server errors, so a 2xx status alone does not make an upload succeed.
    const Case cases[] = {
        {{{"status", 409}, {"body", R"({"error":"nope"})"}}, ShareError::server("409 Conflict: nope")},
        {{{"status", 201}, {"body", R"({"id":"A"})"}}, ShareError::server("missing field `url` at line 1 column 10")},
        {{{"status", 201}, {"body", "not json"}}, ShareError::server("expected ident at line 1 column 2")},
    };
    for (const auto& c : cases) {
        // The cases are const, so the path they share is added to a copy.
        auto q = c.reply;
        q["path"] = "/api/v1/shares";
        reply(q);
        auto r = upload_share_package(small_package(), "t", "d", false, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.want.kind);
        if (c.want.text.starts_with("409")) {
            EXPECT_EQ(r.error(), c.want);
        }
    }
}

TEST_F(ServiceTest, RecipientWithAControlCharacterSendsNothing) {
    // The explicit length 5 keeps the zero byte and the "c" after it; built from the bare literal,
    // the string would end at "a@b" and pass as a valid address.
    for (const std::string& bad : std::vector<std::string>{"a@b\r\nX-Evil: 1", std::string("a@b\0c", 5), "a\x7f@b"}) {
        auto r = upload_share_package(small_package(), "t", "d", false, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ShareError::server("invalid recipient e-mail address"));
    }
    // The address is refused before anything goes out, so a line break in it cannot start a header
    // of its own.
    EXPECT_TRUE(requests().empty());
}

TEST_F(ServiceTest, FetchMapsStatuses) {
    const std::string pkg = package_json(small_package());
    struct Case {
        int status;
        std::string body;
        std::optional<ShareError> want;  // none: the package
    };
    // 404 and 410 have fixed meanings and their bodies are ignored: the "x" of the 404 does not
    // reach the error. Other failures take the general status text.
    const Case cases[] = {
        {200, pkg, std::nullopt},
        {404, R"({"error":"x"})", ShareError::invalid("share not found")},
        {410, "", ShareError::of(K::Expired)},
        {500, R"({"error":"down"})", ShareError::server("500 Internal Server Error: down")},
    };
    for (const auto& c : cases) {
        reply({{"path", "/api/v1/shares/Ab3"}, {"method", "GET"}, {"status", c.status}, {"body", c.body}});
        auto r = fetch_share_package("Ab3");
        if (!c.want) {
            ASSERT_TRUE(r) << r.error().to_json();
            EXPECT_EQ(package_json(*r), pkg);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.want) << r.error().to_json();
        }
    }
    auto got = requests();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(own_headers(got[0]).size(), 0u);
    // An id that would alter the request path is refused locally. The count stays at the four
    // requests from the loop, which also shows that reading the log does not clear it.
    auto bad = fetch_share_package("../x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(requests().size(), 4u);
}

TEST_F(ServiceTest, CheckSendsTheVerifiedAddressOnly) {
    reply({{"path", "/api/v1/check"}, {"status", 200}, {"body", R"({"shares":[]})"}});
    auto r = fetch_server_check("dev", std::nullopt);
    ASSERT_TRUE(r) << r.error().to_json();
    // The reply has no update member, yet the output spells it out as null.
    EXPECT_EQ(check_response_json(*r), R"({"shares":[],"update":null})");
    auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    // A missing address is sent as an explicit null instead of dropping the key.
    EXPECT_EQ(body_of(got[0]), R"({"device_id":"dev","app_version":"4.2.0","email":null})");
    EXPECT_EQ(own_headers(got[0]),
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
    EXPECT_EQ(check_request_json("dev", "a@b"), R"({"device_id":"dev","app_version":"4.2.0","email":"a@b"})");
}

TEST(ShareCheckReplyTest, DecodesTheServiceAnswer) {
    struct Case {
        std::string body;
        std::string want;  // empty: undecodable
    };
    // The closing brace is left off so that a case can append share_password before closing the
    // object.
    const std::string share =
        R"({"id":"1","title":"t","share_type":"page","from_device":"d","created_at":"c","expires_at":"e")";
    // The shares list is required while update may be absent or null, and unknown members are
    // ignored. Text after the object makes the reply undecodable. A null share_password is dropped
    // on output, but a null expires_at is refused. An update needs its notes, while a missing
    // signature is written as null.
    const Case cases[] = {
        {R"({"shares":[]})", R"({"shares":[],"update":null})"},
        {R"({"shares":[],"update":null,"x":1})", R"({"shares":[],"update":null})"},
        {R"({"update":null})", ""},
        {R"({"shares":[]} x)", ""},
        {"[" + share + "]", ""},
        {R"({"shares":[)" + share + R"(,"share_password":null}]})",
         R"({"shares":[{"id":"1","title":"t","share_type":"page","from_device":"d","created_at":"c","expires_at":"e"}],"update":null})"},
        {R"({"shares":[)" + share + R"(,"share_password":"pw"}]})",
         R"({"shares":[{"id":"1","title":"t","share_type":"page","from_device":"d","created_at":"c","expires_at":"e","share_password":"pw"}],"update":null})"},
        {R"({"shares":[{"id":"1","title":"t","share_type":"page","from_device":"d","created_at":"c","expires_at":null}]})",
         ""},
        {R"({"shares":[],"update":{"version":"5","url":"u","notes":"n"}})",
         R"({"shares":[],"update":{"version":"5","url":"u","notes":"n","signature":null}})"},
        {R"({"shares":[],"update":{"version":"5","url":"u"}})", ""},
    };
    for (const auto& c : cases) {
        auto r = read_check_response(c.body);
        if (c.want.empty()) {
            EXPECT_FALSE(r) << c.body;
        } else {
            ASSERT_TRUE(r) << c.body << ": " << r.error();
            EXPECT_EQ(check_response_json(*r), c.want);
        }
    }
}

TEST_F(ServiceTest, EmailCallsPostTheirBodies) {
    reply({{"path", "/api/v1/register"}, {"status", 200}, {"body", "whatever"}});
    reply({{"path", "/api/v1/verify"}, {"status", 409}, {"body", R"({"error":"bad code"})"}});
    // The success body is not JSON, so post_json judges this call by its status alone.
    EXPECT_TRUE(post_json("/api/v1/register", register_request_json("d", " A@B ")));
    auto v = post_json("/api/v1/verify", verify_request_json("d", "a@b", "123"));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), ShareError::server("409 Conflict: bad code"));
    auto got = requests();
    ASSERT_EQ(got.size(), 2u);
    // The address goes out exactly as given, with its blanks and capitals; no trimming or
    // lower-casing happens on this side.
    EXPECT_EQ(body_of(got[0]), R"({"device_id":"d","email":" A@B "})");
    EXPECT_EQ(body_of(got[1]), R"({"device_id":"d","email":"a@b","code":"123"})");
}

TEST(SharingIdentityTest, CreatedOnceAndKept) {
    testing::TempDir dir;
    auto a = read_sharing_identity(dir.path());
    ASSERT_EQ(a.device_id.size(), 32u);
    for (char c : a.device_id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a.device_id;
    EXPECT_FALSE(a.email);
    EXPECT_FALSE(a.email_verified);
    // The same id on a second read shows that the first read stored the identity it made up.
    EXPECT_EQ(read_sharing_identity(dir.path()).device_id, a.device_id);
    const auto file = identity_file(dir.path());
    // The file must be readable and writable by its owner and closed to group and others, mode
    // 0600.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    a.email = "x@y";
    a.email_verified = true;
    ASSERT_TRUE(write_sharing_identity(dir.path(), a));
    auto b = read_sharing_identity(dir.path());
    EXPECT_EQ(b.email, "x@y");
    EXPECT_TRUE(b.email_verified);

    // A damaged identity is replaced by a fresh one.
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("{not json", f);
    // Closing flushes the buffered text, so the next read meets the damaged content.
    std::fclose(f);
    auto c = read_sharing_identity(dir.path());
    EXPECT_NE(c.device_id, a.device_id);
    // The replacement is stored too; otherwise each read of a damaged file would give a new device
    // id.
    EXPECT_EQ(read_sharing_identity(dir.path()).device_id, c.device_id);
}

}  // namespace
}  // namespace nuvrel::sharing
