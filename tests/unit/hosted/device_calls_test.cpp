// Registration, status, ack and notify against the stand-in; the new device's id and name.
#include "hosted/device_calls.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/paths.hpp"
#include "service.hpp"

namespace {

using namespace nuvrel;
using namespace nuvrel::hosted_test;

// The device has a key, yet registration must use HMAC: this request is what brings the public key
// to the service, which could not check an Ed25519 signature before it.
TEST(DeviceCalls, RegistrationIsAlwaysHmacSigned) {
    Service svc;
    const Device d = make_device("0123456789abcdef0123456789abcdef", true);
    auto client = hosted::sync_http_client(svc.s.url(), d.credentials);
    auto r = hosted::sync_register_device(client, "laptop", hosted::kPlatform, "vault-1", d.public_key);
    ASSERT_TRUE(r) << r.error().to_string();
    // The result is a variant of a finished and a pending registration, so the held type is
    // checked before `std::get`, which throws on the wrong one.
    ASSERT_TRUE(std::holds_alternative<hosted::RegisterResponse>(*r));
    const auto& reg = std::get<hosted::RegisterResponse>(*r);
    EXPECT_EQ(reg.device_id, d.credentials->device_id);
    EXPECT_FALSE(reg.group_id.empty());
    EXPECT_EQ(reg.current_version, 0);

    const Json req = svc.last();
    EXPECT_EQ(req["check"], "hmac");
    EXPECT_EQ(header_of(req, "X-Signature-Scheme"), std::nullopt);
    EXPECT_EQ(header_of(req, "Content-Type"), "application/json");
    // Compared as text, so the order of the members and the absence of spaces are part of the
    // expectation.
    EXPECT_EQ(body_of(req), R"({"device_id":"0123456789abcdef0123456789abcdef","vault_id":"vault-1","name":"laptop",)"
                            R"("platform":"linux","signing_key":")" +
                                *d.public_key + "\"}");
    // Now the service knows the key: the next call is signed with it.
    ASSERT_TRUE(hosted::fetch_sync_status(client));
    EXPECT_EQ(svc.last()["check"], "ed25519");

    const Device keyless = make_device("keyless", false);
    ASSERT_TRUE(hosted::sync_register_device(hosted::sync_http_client(svc.s.url(), keyless.credentials), "n",
                                             hosted::kPlatform, "vault-1", std::nullopt));
    // Without a key the member is sent as null and not left out. The closing brace in the pattern
    // also pins it as the last member.
    EXPECT_NE(body_of(svc.last()).find(R"("signing_key":null})"), std::string::npos);
}

TEST(DeviceCalls, RegistrationReplies) {
    Service svc;
    const Device d = make_device("dev", false);
    auto client = hosted::sync_http_client(svc.s.url(), d.credentials);
    const std::string pending = R"({"pending_device_id":"p-1","email_hint":"m***@example.com"})";
    // Scripted replies are used up in order, one for each of the four registrations below.
    svc.replies(Json::array({
        {{"path", "/api/v2/devices/register"}, {"status", 202}, {"body", pending}},
        {{"path", "/api/v2/devices/register"}, {"status", 200}, {"body", pending}},
        {{"path", "/api/v2/devices/register"},
         {"status", 201},
         {"body", R"({"group_id":"g","device_id":"dev","current_version":7,"more":1})"}},
        {{"path", "/api/v2/devices/register"}, {"status", 401}, {"body", "no"}},
    }));
    auto r = hosted::sync_register_device(client, "n", "linux", "v", std::nullopt);
    ASSERT_TRUE(r);
    ASSERT_TRUE(std::holds_alternative<hosted::RegisterPendingResponse>(*r));
    EXPECT_EQ(std::get<hosted::RegisterPendingResponse>(*r).pending_device_id, "p-1");
    EXPECT_EQ(std::get<hosted::RegisterPendingResponse>(*r).email_hint, "m***@example.com");

    // The same body as before, now under 200. The status decides which shape is read, so the
    // pending reply is parsed as a finished one and fails. Column 59 is its closing brace, where
    // the missing field is noticed.
    auto wrong = hosted::sync_register_device(client, "n", "linux", "v", std::nullopt);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "register parse error: missing field `group_id` at line 1 column 59");

    // 201 is read like 200, and the unknown member `more` is ignored.
    auto made = hosted::sync_register_device(client, "n", "linux", "v", std::nullopt);
    ASSERT_TRUE(made);
    EXPECT_EQ(std::get<hosted::RegisterResponse>(*made).current_version, 7);

    auto refused = hosted::sync_register_device(client, "n", "linux", "v", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "authentication failed: no");
}

TEST(DeviceCalls, Status) {
    Service svc;
    const Device d = make_device("dev", true);
    auto client = svc.client(d);
    auto s = hosted::fetch_sync_status(client);
    ASSERT_TRUE(s) << s.error().to_string();
    // Two layers: the outer result says whether the call worked, the inner optional whether the
    // service has a status for this device.
    ASSERT_TRUE(*s);
    ASSERT_EQ((*s)->devices.size(), 1u);
    EXPECT_EQ((*s)->devices[0].device_id, "dev");
    EXPECT_EQ((*s)->devices[0].platform, "linux");

    // 404 and 403 mean that there is no status and are no error here, whereas the device list
    // reports both as failures. Other refusals stay errors, and unknown members in a good reply
    // are ignored.
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> error;  // none: no status
    } cases[] = {
        {404, "anything", std::nullopt},
        {403, "", std::nullopt},
        {410, "gone", "410 Gone: gone"},
        {401, "", "authentication failed: "},
        {200, R"({"group_id":"g","current_version":1,"devices":[]})",
         "status parse error: missing field `latest_snapshot_version` at line 1 column 49"},
        {200, R"({"group_id":"g","current_version":1,"latest_snapshot_version":0,"devices":[],"x":[1]})", {}},
    };
    for (const auto& c : cases) {
        svc.replies(Json::array({{{"path", "/api/v2/sync/status"}, {"status", c.status}, {"body", c.body}}}));
        auto r = hosted::fetch_sync_status(client);
        // With no error text expected, the status tells the two good outcomes apart: 200 must
        // bring a status, 403 and 404 an empty optional.
        if (c.error) {
            ASSERT_FALSE(r) << c.status;
            EXPECT_EQ(r.error().to_string(), *c.error);
        } else if (c.status == 200) {
            ASSERT_TRUE(r && *r) << c.body;
            EXPECT_EQ((*r)->group_id, "g");
        } else {
            ASSERT_TRUE(r) << c.status;
            EXPECT_FALSE(*r) << c.status;
        }
    }
}

TEST(DeviceCalls, AckAndNotify) {
    Service svc;
    const Device d = make_device("dev", true);
    auto client = svc.client(d);
    ASSERT_TRUE(hosted::ack_sync_version(client, 5));
    EXPECT_EQ(body_of(svc.last()), R"({"version":5})");
    auto s = hosted::fetch_sync_status(client);
    ASSERT_TRUE(s && *s);
    // The acknowledged version comes back as this device's `sync_version`, which shows that the
    // ack reached the service's record.
    EXPECT_EQ((*s)->devices[0].sync_version, 5);

    auto n = hosted::notify_sync_version(client, 6, "incremental");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 6);
    EXPECT_EQ(body_of(svc.last()), R"({"group_id":"","device_id":"dev","version":6,"bundle_type":"incremental"})");
    EXPECT_EQ(svc.last()["check"], "ed25519");

    // An integer `version` in the reply replaces the pushed 6. A string, a fraction, a missing
    // member or a reply that is no object leaves 6 standing, without an error.
    struct Case {
        std::string body;
        std::int64_t version;
    } cases[] = {
        {R"({"version":12})", 12}, {R"({"version":"12"})", 6}, {"{}", 6}, {"[12]", 6}, {R"({"version":1.5})", 6},
    };
    for (const auto& c : cases) {
        svc.replies(Json::array({{{"path", "/api/v2/sync/notify"}, {"body", c.body}}}));
        auto r = hosted::notify_sync_version(client, 6, "snapshot");
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(*r, c.version) << c.body;
    }
    // A body that is not JSON at all does fail. `rfind` with position 0 tests for the prefix, so
    // the parser's wording after it is left open.
    svc.replies(Json::array({{{"path", "/api/v2/sync/notify"}, {"body", "fine"}}}));
    auto text = hosted::notify_sync_version(client, 6, "snapshot");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().to_string().rfind("HTTP error: ", 0), 0u) << text.error().to_string();
}

TEST(DeviceIdentity, RandomHexIds) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = hosted::random_hex_id();
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    // The set keeps one copy of equal ids, so 50 entries mean 50 different ids.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(DeviceIdentity, DeviceName) {
    const char* before = std::getenv("HOSTNAME");
    // The value is copied at once, because the pointer from `getenv` may no longer hold it after
    // the `setenv` calls below.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("HOSTNAME", "desk-7", 1);
    ::setenv("COMPUTERNAME", "not-this", 1);
    // With both variables set, HOSTNAME wins over COMPUTERNAME.
    EXPECT_EQ(hosted::local_device_name(), "desk-7");
    ::setenv("HOSTNAME", "", 1);
    // Set but empty still counts as set: the name is empty and no fallback is tried.
    EXPECT_EQ(hosted::local_device_name(), "");
    ::setenv("HOSTNAME", "bad\xff", 1);
    // A value that is not UTF-8 is passed over like a missing one. The system's host name comes
    // next, then the fixed text; COMPUTERNAME is still set here and is not consulted.
    EXPECT_EQ(hosted::local_device_name(), platform::hostname().value_or("Nuvrel Desktop"));
    ::unsetenv("HOSTNAME");
    EXPECT_EQ(hosted::local_device_name(), platform::hostname().value_or("Nuvrel Desktop"));
    ::unsetenv("COMPUTERNAME");
    // Put back for later tests in this process. If the variable was missing at the start, the
    // `unsetenv` above has already restored that.
    if (saved) ::setenv("HOSTNAME", saved->c_str(), 1);
}

}  // namespace
