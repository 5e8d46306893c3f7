// Linking a device by e-mailed code against the stand-in, with the keychain in memory.
#include "hosted/account_link.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "crypto/device_key.hpp"
#include "hosted/devices.hpp"
#include "service.hpp"
#include "support/memory_keychain.hpp"
#include "vault/keychain_entries.hpp"

namespace {

using namespace nuvrel;
using namespace nuvrel::hosted_test;

// The public half of the key in the device's keychain entry; none without an entry.
std::optional<std::string> stored_public_key(nuvrel::testing::MemoryKeychain& kc, const std::string& id) {
    auto creds = vault::read_device_key("", id, kc);
    // A failed read and an entry that holds no key both come out as none, so this alone cannot
    // tell whether an entry exists.
    if (!creds || !(*creds)->device_key) return std::nullopt;
    auto pub = crypto::device_public_key(*(*creds)->device_key);
    return pub ? std::optional<std::string>(base::base64_encode(*pub)) : std::nullopt;
}

struct Linked {
    Json result;
    std::string code;
};

// Asks for a code, then picks it out of the service's mail by pending id, so a mail from another
// link request is not taken for this one. If the request fails the result is an empty object and
// the code stays empty.
Linked link(Service& svc, const std::string& url_suffix = "") {
    auto r = hosted::account_link("me@example.com", svc.s.url() + url_suffix);
    EXPECT_TRUE(r) << r.error().to_string();
    Linked l{Json::parse(r ? *r : std::string("{}")), {}};
    for (const auto& m : Json::parse(svc.s.get("/__control/mail")))
        if (m["pending_id"] == l.result["pending_id"]) l.code = m["code"];
    return l;
}

TEST(AccountLink, AsksForACodeWithANewDeviceId) {
    Service svc;
    // The slashes added to the server address must not show up in the request path checked below.
    const Linked first = link(svc, "///");
    const Json req = svc.last();
    EXPECT_EQ(req["path"], "/api/v2/account/link");
    // A device that is not linked yet has no token to send and no key to sign with, so the request
    // carries none of the account headers.
    EXPECT_EQ(req["check"], nullptr);
    for (const char* absent : {"Authorization", "X-Device-Id", "X-Timestamp", "X-Nonce", "X-Signature"})
        EXPECT_EQ(header_of(req, absent), std::nullopt) << absent;
    EXPECT_EQ(header_of(req, "Content-Type"), "application/json");
    const Json body = Json::parse(body_of(req));
    // The raw text shows the order.
    const std::string raw = body_of(req);
    // rfind from position 0 can match only at the start, so this is a prefix test; the same form
    // is used throughout the file.
    EXPECT_EQ(raw.rfind(R"({"email":"me@example.com","device_id":")", 0), 0u) << raw;
    EXPECT_LT(raw.find("\"device_name\""), raw.find("\"platform\":\"linux\""));
    EXPECT_EQ(body["device_id"], first.result["device_id"]);

    auto text = hosted::account_link("me@example.com", svc.s.url());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind(R"({"pending_id":")", 0), 0u) << *text;
    EXPECT_NE(text->find(R"(","email_hint":"m***@example.com","device_id":")"), std::string::npos) << *text;

    const std::string id = first.result["device_id"];
    EXPECT_EQ(id.size(), 32u);
    // The second call used the same e-mail address, so the id is made anew for each call and not
    // derived from the address.
    EXPECT_NE(Json::parse(*text)["device_id"], id);
}

TEST(AccountLink, RefusalTexts) {
    Service svc;
    // The text is chosen in steps: a string in "error" wins, then "message", then a fixed text.
    // With error 7, which is no string, "slow down" is taken. A body that is not JSON gives the
    // parse error whatever the status, so an empty 200 fails as well.
    struct Case {
        int status;
        std::string body;
        std::string text;
    } cases[] = {
        {400, R"({"error":"too many codes","message":"m"})", "too many codes"},
        {400, R"({"error":7,"message":"slow down"})", "slow down"},
        {500, R"({"detail":"x"})", "account link failed"},
        {500, R"("just text")", "account link failed"},
        {502, "<html>", "invalid response: expected value at line 1 column 1"},
        {200, "", "invalid response: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        svc.replies(Json::array({{{"path", "/api/v2/account/link"}, {"status", c.status}, {"body", c.body}}}));
        auto r = hosted::account_link("me@example.com", svc.s.url());
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().to_string(), c.text);
    }
    // Without a status the reply counts as a success. A missing pending_id is passed on as null
    // and the hint keeps whatever type it had, so a caller cannot rely on either being a string.
    svc.replies(Json::array({{{"path", "/api/v2/account/link"}, {"body", R"({"email_hint":[1]})"}}}));
    auto partial = hosted::account_link("me@example.com", svc.s.url());
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->rfind(R"({"pending_id":null,"email_hint":[1],"device_id":")", 0), 0u) << *partial;
}

TEST(AccountLink, UnreachableOrRefusedAddress) {
    int port = 0;
    {
        // The service is gone at the end of the block, which leaves a port where nothing answers.
        Service gone;
        port = gone.s.port();
    }
    auto r = hosted::account_link("me@example.com", "http://127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("network error: ", 0), 0u) << r.error().to_string();
    // Plain http gets past the address check for loopback, as the network error above shows, but
    // not for another host.
    auto refused = hosted::account_link("me@example.com", "http://192.0.2.1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "the sync server address must use https");
}

TEST(AccountLinkVerify, TheServiceGetsThePublicHalfOfTheStoredKey) {
    Service svc;
    nuvrel::testing::MemoryKeychain kc;
    const Linked l = link(svc);
    const std::string id = l.result["device_id"];
    auto r = hosted::account_link_verify(l.result["pending_id"].get<std::string>(), l.code, svc.s.url() + "/", id, kc);
    ASSERT_TRUE(r) << r.error().to_string();
    const Json reply = Json::parse(*r);
    EXPECT_EQ(reply["device_id"], id);
    EXPECT_FALSE(reply["account_token"].get<std::string>().empty());

    const Json req = svc.last();
    EXPECT_EQ(req["path"], "/api/v2/account/link/verify");
    const std::string raw = body_of(req);
    EXPECT_EQ(raw.rfind("{\"pending_id\":\"" + l.result["pending_id"].get<std::string>() + "\",\"code\":\"" + l.code +
                            "\",\"signing_key\":\"",
                        0),
              0u)
        << raw;
    // The key is read back from the keychain, so the comparison ties what was sent to what was
    // stored.
    const auto pub = stored_public_key(kc, id);
    ASSERT_TRUE(pub);
    EXPECT_EQ(Json::parse(raw)["signing_key"], *pub);
    // 32 bytes of an Ed25519 public key make 11 base64 groups of 4 characters, padding included:
    // 44.
    EXPECT_EQ(pub->size(), 44u);

    // The account token it gave signs with that key.
    auto data = std::make_shared<vault::DeviceCredentialsData>();
    // Credentials are put together from the reply's token and the stored key; the signed request
    // passes only if the service kept the matching public half.
    data->account_token = base::SecretString(reply["account_token"].get<std::string>());
    data->device_id = id;
    data->device_key = *(*vault::read_device_key("", id, kc))->device_key;
    auto list = hosted::list_sync_devices(hosted::sync_http_client(svc.s.url(), data));
    ASSERT_TRUE(list) << list.error().to_string();
    EXPECT_EQ(svc.last()["check"], "ed25519");
}

TEST(AccountLinkVerify, AWrongCodeRemovesTheKey) {
    Service svc;
    nuvrel::testing::MemoryKeychain kc;
    const Linked l = link(svc);
    const std::string id = l.result["device_id"];
    // A code the service did not send; the pending id is a real one, so the code alone is the
    // cause of the refusal.
    auto r = hosted::account_link_verify(l.result["pending_id"].get<std::string>(), "000000x", svc.s.url(), id, kc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "the code is not right");
    EXPECT_FALSE(stored_public_key(kc, id));
    // The whole entry is gone, not just the key inside it.
    EXPECT_EQ(kc.size(), 0u);
}

TEST(AccountLinkVerify, WhatHappensToTheKeyOnEachFailure) {
    Service svc;
    nuvrel::testing::MemoryKeychain kc;
    // What decides is whether the reply can be read. A refusal in JSON takes the key away; a body
    // that does not parse leaves it in place, even with status 400.
    struct Case {
        int status;
        std::string body;
        std::string text;
        bool key_stays;
    } cases[] = {
        {400, R"({"message":"expired"})", "expired", false},
        {400, "{}", "verification failed", false},
        {200, "not json", "invalid response: expected ident at line 1 column 2", true},
        {400, "<html>", "invalid response: expected value at line 1 column 1", true},
    };
    for (const auto& c : cases) {
        // The cases share one keychain, so each has its own device id and cannot see a key that an
        // earlier case left.
        const std::string id = hosted::random_hex_id();
        svc.replies(Json::array({{{"path", "/api/v2/account/link/verify"}, {"status", c.status}, {"body", c.body}}}));
        auto r = hosted::account_link_verify("p", "1", svc.s.url(), id, kc);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().to_string(), c.text);
        EXPECT_EQ(stored_public_key(kc, id).has_value(), c.key_stays) << c.body;
    }

    // Nothing answers: the key goes, the text says why.
    int port = 0;
    {
        Service gone;
        port = gone.s.port();
    }
    const std::string id = hosted::random_hex_id();
    auto lost = hosted::account_link_verify("p", "1", "http://127.0.0.1:" + std::to_string(port), id, kc);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().to_string().rfind("network error: ", 0), 0u);
    // Unlike an unreadable reply, a failed connection removes the key.
    EXPECT_FALSE(stored_public_key(kc, id));

    // A refused address makes no key at all.
    const std::size_t before = kc.size();
    auto refused = hosted::account_link_verify("p", "1", "http://192.0.2.1", hosted::random_hex_id(), kc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "the sync server address must use https");
    EXPECT_EQ(kc.size(), before);

    // A keychain that cannot be written: nothing is sent.
    const auto sent = svc.requests().size();
    kc.fail_with("the store is locked");
    auto locked = hosted::account_link_verify("p", "1", svc.s.url(), "dev", kc);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().to_string(), "device key (keychain): keychain error: the store is locked");
    // The key is stored before the request goes out, so a failed write ends the call with the
    // service untouched. That order is also why a refusal has a key to remove.
    EXPECT_EQ(svc.requests().size(), sent);
}

TEST(AccountLinkVerify, RepeatedVerificationReplacesTheKey) {
    Service svc;
    nuvrel::testing::MemoryKeychain kc;
    // One reply for each of the two calls below. They carry no account_token, and the call still
    // succeeds and hands the body back unchanged.
    svc.replies(Json::array({{{"path", "/api/v2/account/link/verify"}, {"body", R"({"ok":true})"}},
                             {{"path", "/api/v2/account/link/verify"}, {"body", R"({"ok":true})"}}}));
    ASSERT_TRUE(hosted::account_link_verify("p", "1", svc.s.url(), "dev", kc));
    const auto first = stored_public_key(kc, "dev");
    auto again = hosted::account_link_verify("p", "1", svc.s.url(), "dev", kc);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, R"({"ok":true})");
    const auto second = stored_public_key(kc, "dev");
    ASSERT_TRUE(first && second);
    // Every verification makes a new key pair, even for the same device id.
    EXPECT_NE(*first, *second);
    // The keychain must end up with the key sent last; with the older one kept, later signatures
    // would not match what the service was given.
    EXPECT_EQ(Json::parse(body_of(svc.last()))["signing_key"], *second);
}

}  // namespace
