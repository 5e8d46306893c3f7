// Signed device requests, judged by the stand-in's own Ed25519 and HMAC check.
#include "hosted/device_api.hpp"

#include <gtest/gtest.h>

#include <set>

#include "hosted/devices.hpp"
#include "hosted/vault_store.hpp"
#include "service.hpp"

namespace {

using namespace nuvrel;
using namespace nuvrel::hosted_test;

// Index of the first recorded header whose name matches exactly, case included, or -1 when there
// is none. -1 sorts below every index, so in the pairwise order check a missing later header
// fails.
std::ptrdiff_t position(const Json& request, std::string_view name) {
    const auto& hs = request["headers"];
    for (std::size_t i = 0; i < hs.size(); ++i)
        if (hs[i][0].get<std::string>() == name) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

// A device with a key must sign with Ed25519, one without a key with HMAC. The verdict in `check`
// comes from the service, which recomputes the signature over what arrived.
TEST(SignedRequests, EachFormPassesTheServicesCheck) {
    Service svc;
    for (bool with_key : {true, false}) {
        const Device d = make_device(with_key ? "keyed" : "keyless", with_key);
        auto list = hosted::list_sync_devices(svc.client(d));
        ASSERT_TRUE(list) << list.error().to_string();
        const Json r = svc.last();
        EXPECT_EQ(r["check"], with_key ? "ed25519" : "hmac");
        // The scheme header marks the Ed25519 form alone; an HMAC request must leave it out rather
        // than name its scheme.
        EXPECT_EQ(header_of(r, "X-Signature-Scheme"), with_key ? std::optional<std::string>("ed25519") : std::nullopt);
        EXPECT_EQ(header_of(r, "Authorization"), std::string("Bearer ") + kToken);
        EXPECT_EQ(header_of(r, "X-Device-Id"), d.credentials->device_id);
        // The headers in their order.
        const char* order[] = {"Authorization", "X-Device-Id", "X-Timestamp", "X-Nonce", "X-Signature"};
        // Neighbours are compared in pairs, so other headers may stand in between without failing
        // the test.
        for (std::size_t i = 1; i < std::size(order); ++i)
            EXPECT_LT(position(r, order[i - 1]), position(r, order[i])) << order[i];
        // An Ed25519 signature has 64 bytes, which padded base64 turns into 22 groups of 4, 88
        // characters. 64 characters is the length of a 32-byte MAC in hex.
        EXPECT_EQ(header_of(r, "X-Signature")->size(), with_key ? 88u : 64u);
    }
}

TEST(SignedRequests, BothFormsCoverTheQueryAndTheRawBody) {
    Service svc;
    for (bool with_key : {true, false}) {
        const Device d = make_device(with_key ? "keyed" : "keyless", with_key);
        // The explicit length matters: the third byte is NUL, and a string built from the bare
        // literal would end after two bytes instead of ten.
        auto client = svc.client(d);
        // Bytes that are no UTF-8: signed as sent.
        const std::string bundle("\xff\xfe\x00sealed\x80", 10);
        // The second round finds version 1 of the first round already stored and pushes version 1
        // again, with `force_reset` set.
        hosted::PushParams p{.version = 1,
                             .bundle_type = "snapshot",
                             .expected_previous_version = 0,
                             .force_reset = true,
                             .head_oid = std::nullopt,
                             .device_id = d.credentials->device_id};
        auto pushed = hosted::push_bundle(client, base::as_bytes(bundle), p);
        ASSERT_TRUE(pushed) << pushed.error().to_string();
        EXPECT_EQ(svc.last()["check"], with_key ? "ed25519" : "hmac");
        auto pulled = hosted::pull_bundle(client, 1);
        ASSERT_TRUE(pulled) << pulled.error().to_string();
        // Compared byte for byte with its length, so a body cut at the NUL or re-encoded as text
        // would fail here.
        EXPECT_EQ(std::string(pulled->begin(), pulled->end()), bundle);
        EXPECT_EQ(svc.last()["path"], "/api/v2/vault/pull?version=1");
        EXPECT_EQ(svc.last()["check"], with_key ? "ed25519" : "hmac");
    }
}

TEST(SignedRequests, ASignatureDoesNotCarryOverToAnotherQuery) {
    Service svc;
    for (bool with_key : {true, false}) {
        const Device d = make_device(with_key ? "keyed" : "keyless", with_key);
        auto client = svc.client(d);
        const std::string signed_path = "/api/v2/vault/push?version=1&bundle_type=incremental";
        // Signed for an empty body and sent with an empty body, so the added query parameter is
        // the one difference the service can object to.
        auto headers = hosted::sign_device_request(*d.credentials, "POST", signed_path, {});
        ASSERT_TRUE(headers);
        auto r =
            outward::send({"POST", client.server_url + signed_path + "&force_reset=true", std::move(*headers), {}});
        // A 401 is still an answered request: `send` succeeds and the refusal shows in the status.
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->status, 401);
        EXPECT_EQ(svc.last()["check"], with_key ? "bad ed25519 signature" : "bad hmac signature");
    }
}

TEST(SignedRequests, ReplayedOrStaleRequestsAreRefused) {
    Service svc;
    const Device d = make_device("keyed", true);
    auto client = svc.client(d);
    auto headers = hosted::sign_device_request(*d.credentials, "GET", "/api/v2/devices", {});
    ASSERT_TRUE(headers);
    // Copied before the first send moves the headers away. Both requests then carry the same
    // nonce, timestamp and signature, and the second must fail on the nonce although its signature
    // still fits.
    auto again = *headers;
    auto first = outward::send({"GET", client.server_url + "/api/v2/devices", std::move(*headers), {}});
    auto second = outward::send({"GET", client.server_url + "/api/v2/devices", std::move(again), {}});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 401);
    EXPECT_EQ(svc.last()["check"], "nonce seen before");

    auto stale = hosted::sign_device_request(*d.credentials, "GET", "/api/v2/devices", {});
    ASSERT_TRUE(stale);
    // The timestamp counts milliseconds, so 6 * 60 * 1000 = 360000 sets it back six minutes. The
    // signature is not renewed, yet the verdict must name the timestamp and not the signature.
    for (auto& h : *stale)
        if (h.name == "X-Timestamp")
            h.value = base::SecretString(std::to_string(std::stoll(std::string(h.value.view())) - 6 * 60 * 1000));
    auto r = outward::send({"GET", client.server_url + "/api/v2/devices", std::move(*stale), {}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(svc.last()["check"], "timestamp too far off");
}

TEST(SignedRequests, FreshTimestampAndNonceEveryTime) {
    const Device d = make_device("keyed", true);
    std::set<std::string> nonces;
    for (int i = 0; i < 20; ++i) {
        auto h = hosted::device_request_headers(*d.credentials);
        ASSERT_TRUE(h);
        // 32 lowercase hex digits stand for 16 random bytes.
        EXPECT_EQ(h->nonce.size(), 32u);
        EXPECT_EQ(h->nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(h->timestamp.find_first_not_of("0123456789"), std::string::npos);
        // Thirteen digits is the width of present-day Unix time in milliseconds, such as
        // 1700000000000; seconds would give ten.
        EXPECT_GE(h->timestamp.size(), 13u);
        nonces.insert(h->nonce);
    }
    // The set drops duplicates, so 20 entries after 20 rounds means that no nonce came twice.
    EXPECT_EQ(nonces.size(), 20u);
}

// Control characters in the token or device id must stop the call on this side, since a line break
// inside a value would end the header early. List and usage calls are both tried, so the rule is
// not tied to one request.
TEST(SignedRequests, CredentialsAHeaderCannotCarryStopBeforeSending) {
    Service svc;
    struct Case {
        std::string token, device;
    } cases[] = {
        {"acct\ntoken", "dev"},   {"acct\rtoken", "dev"}, {std::string("acct\0token", 10), "dev"},
        {"acct\x7ftoken", "dev"}, {kToken, "dev\x01"},    {kToken, "dev\n"},
    };
    for (const auto& c : cases) {
        const Device d = make_device(c.device, true, c.token);
        // Built straight from the address, without `svc.client`, because no request of these
        // devices is meant to arrive.
        auto client = hosted::sync_http_client(svc.s.url(), d.credentials);
        auto list = hosted::list_sync_devices(client);
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().to_string(), "a credential holds characters a header cannot carry");
        auto usage = hosted::fetch_storage_usage(client);
        ASSERT_FALSE(usage);
        EXPECT_EQ(usage.error().to_string(), "a credential holds characters a header cannot carry");
    }
    EXPECT_EQ(svc.requests().size(), 0u);
    // A tab and bytes from 128 up may travel.
    for (const char* token : {"acct\ttoken", "acct\xc3\xa9token"}) {
        // Just the headers are built here and nothing is sent; the check on characters happens at
        // that step already.
        const Device d = make_device("dev", false, token);
        EXPECT_TRUE(hosted::device_request_headers(*d.credentials)) << token;
    }
}

TEST(SignedRequests, ABrokenDeviceKeyIsNoReasonToFallBack) {
    Service svc;
    auto data = std::make_shared<vault::DeviceCredentialsData>();
    data->account_token = base::SecretString(kToken);
    data->device_id = "dev";
    // Three bytes cannot be a PKCS#8 key. A key that is present but unreadable must be an error;
    // quietly signing with HMAC instead would hide the damage.
    data->device_key = base::SecretBytes{1, 2, 3};
    auto list = hosted::list_sync_devices(hosted::sync_http_client(svc.s.url(), data));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().to_string(),
              "device key: invalid vault key file: device key is not a valid Ed25519 PKCS#8 key");
    EXPECT_EQ(svc.requests().size(), 0u);
}

// Building the client does not fail; the address is judged when a call is made. The ftp case shows
// that a loopback host does not excuse another scheme, and the last one that a scheme is required.
TEST(SignedRequests, ServerAddressRule) {
    const Device d = make_device("dev", true);
    for (const char* url : {"http://192.0.2.1", "http://sync.example/", "ftp://127.0.0.1", "sync.example"}) {
        auto list = hosted::list_sync_devices(hosted::sync_http_client(url, d.credentials));
        ASSERT_FALSE(list) << url;
        EXPECT_EQ(list.error().to_string(), "the sync server address must use https") << url;
    }
}

TEST(SignedRequests, TrailingSlashesAndAPathPrefix) {
    Service svc;
    const Device d = make_device("dev", true);
    // All three slashes must go, or joining the address with a path that begins with a slash would
    // double it.
    auto client = svc.client(d, "///");
    EXPECT_EQ(client.server_url, svc.s.url());
    ASSERT_TRUE(hosted::list_sync_devices(client));
    EXPECT_EQ(svc.last()["path"], "/api/v2/devices");

    // The result is dropped because the path that was asked for is what counts: `/prefix//` loses
    // its trailing slashes but keeps the prefix.
    auto prefixed = svc.client(d, "/prefix//");
    (void)hosted::list_sync_devices(prefixed);
    EXPECT_EQ(svc.last()["path"], "/prefix/api/v2/devices");
}

TEST(SignedRequests, DeviceReplyMapping) {
    Service svc;
    const Device d = make_device("dev", true);
    auto client = svc.client(d);
    // 401 and 403 have texts of their own, and 403 leaves the body out. The rest show status line
    // and body, even when the body is empty. A 302 counts as a failure and is not followed.
    struct Case {
        int status;
        std::string body;
        std::string text;
    } cases[] = {
        {401, "", "authentication failed: "},
        {401, "token revoked", "authentication failed: token revoked"},
        {403, "who are you", "device not registered"},
        {500, "boom", "500 Internal Server Error: boom"},
        {410, "gone", "410 Gone: gone"},
        {404, "", "404 Not Found: "},
        {599, "odd", "599 <unknown status code>: odd"},
        {302, "moved", "302 Found: moved"},
    };
    for (const auto& c : cases) {
        svc.replies(Json::array({{{"path", "/api/v2/devices"}, {"status", c.status}, {"body", c.body}}}));
        auto list = hosted::list_sync_devices(client);
        ASSERT_FALSE(list) << c.status;
        EXPECT_EQ(list.error().to_string(), c.text);
    }
}

TEST(SignedRequests, ReplyBodiesAreReadAsLossyText) {
    // The byte 0xff is no UTF-8 and becomes U+FFFD, EF BF BD. The literals are split before `b`
    // because a hex escape takes in as many hex digits as follow, and `b` is one.
    EXPECT_EQ(hosted::device_reply_error(500, base::as_bytes("a\xff"
                                                             "b"))
                  .to_string(),
              "500 Internal Server Error: a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(hosted::status_line(200), "200 OK");
    // Success is the range 200 to 299, tested on both sides of each bound.
    EXPECT_FALSE(hosted::is_success(199));
    EXPECT_TRUE(hosted::is_success(200));
    EXPECT_TRUE(hosted::is_success(299));
    EXPECT_FALSE(hosted::is_success(300));
}

}  // namespace
