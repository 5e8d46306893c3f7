// The device list and removal from an open vault's sync state, against the stand-in.
#include "hosted/devices.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.hpp"
#include "service.hpp"
#include "support/memory_keychain.hpp"
#include "support/temp_vault.hpp"
#include "sync/sync_state.hpp"
#include "vault/account_token.hpp"
#include "vault/vault_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvrel;
using namespace nuvrel::hosted_test;

// An open vault whose sync state names `device` at `server`.
struct OpenVault {
    // Declared before the state and so destroyed after it: the folder outlives the vault opened on
    // it.
    nuvrel::testing::TempVault dir{"hosted-devices"};
    vault::VaultState state;
    nuvrel::testing::MemoryKeychain kc;
    // The key that opening the vault gave; `token` needs it to write the account token in a form
    // the open vault can read.
    base::SecretBytes key;

    // The `.securenotes` folder has to exist before the config is written, since an output stream
    // creates no folders and would fail without a word.
    OpenVault() {
        fs::create_directories(dir / ".securenotes");
        std::ofstream(dir / ".securenotes" / "config.json") << R"({"theme":"dark"})";
        key = dir.open(state);
    }
    // A failed ASSERT leaves this helper and not the test that called it; the same goes for the
    // two helpers below.
    void sync_state(const std::string& device, const std::string& server) {
        sync::SyncStateV2 s;
        s.backend = "hosted";
        s.group_id = "g";
        s.device_id = device;
        s.server_url = server;
        ASSERT_TRUE(sync::write_sync_state(dir.path(), s));
    }
    void token(const std::string& t) { ASSERT_TRUE(vault::write_account_token(dir.path(), key, t)); }
    // Stores the private key as base64 under `device-key.` and the device id, where
    // `open_vault_device_client` looks for it. The device must have a key, as the optional is
    // dereferenced unchecked.
    void key_of(const Device& d) {
        ASSERT_TRUE(kc.set("device-key." + d.credentials->device_id, base::base64_encode(*d.credentials->device_key)));
    }
};

// Shows which missing piece is reported first. From the removed token on, the faults are left in
// place and the next one must win over them, which gives the order sync state, lock, config,
// token.
TEST(DeviceClient, WhatItNeedsInTheirOrder) {
    {
        // A state that was never opened reads as not configured, not as locked.
        vault::VaultState closed;
        nuvrel::testing::MemoryKeychain kc;
        EXPECT_EQ(hosted::open_vault_device_client(closed, kc).error().to_string(), "sync not configured");
    }
    OpenVault v;
    v.token("acct");
    EXPECT_EQ(hosted::open_vault_device_client(v.state, v.kc).error().to_string(), "sync not configured");
    // Building the client sends nothing, so an address where no one answers will do.
    v.sync_state("dev", "http://127.0.0.1:1");
    auto ok = hosted::open_vault_device_client(v.state, v.kc);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->credentials->account_token.view(), "acct");
    EXPECT_EQ(ok->credentials->device_id, "dev");
    // No keychain entry is no error: the client simply has no device key and its requests use
    // HMAC. A keychain that fails, as in the next step, is an error.
    EXPECT_FALSE(ok->credentials->device_key);

    v.kc.fail_with("no bus");
    EXPECT_EQ(hosted::open_vault_device_client(v.state, v.kc).error().to_string(),
              "device key (keychain): keychain error: no bus");
    v.kc.fail_with(std::nullopt);

    fs::remove(vault::account_token_path(v.dir.path()));
    EXPECT_EQ(hosted::open_vault_device_client(v.state, v.kc).error().to_string(), "no account token");
    // The token is still missing, but the broken config is met first. Once the file is gone
    // altogether, the error changes from a JSON one to an io one.
    std::ofstream(v.dir / ".securenotes" / "config.json", std::ios::trunc) << "{";
    EXPECT_EQ(hosted::open_vault_device_client(v.state, v.kc).error().to_string(),
              "JSON error: EOF while parsing an object at line 1 column 1");
    fs::remove(v.dir / ".securenotes" / "config.json");
    EXPECT_EQ(hosted::open_vault_device_client(v.state, v.kc).error().to_string(),
              "io error: No such file or directory (os error 2)");

    (void)v.state.clear_keys();
    // The lock is reported although config and token are missing too.
    EXPECT_EQ(hosted::open_vault_device_client(v.state, v.kc).error().to_string(), "vault is locked");

    // An unreadable sync state comes even before the lock, so that file is read first of all.
    std::ofstream(sync::sync_state_path(v.dir.path()), std::ios::trunc) << "";
    EXPECT_EQ(hosted::open_vault_device_client(v.state, v.kc).error().to_string().rfind("JSON error: ", 0), 0u);
}

TEST(DeviceList, TheGroupsDevicesInTheServicesOrder) {
    Service svc;
    const Device me = make_device("0123456789abcdef0123456789abcdef", true);
    // Called for its effect on the service, which then knows the device; the returned client is
    // dropped. The order of these two calls is the order expected in the list.
    svc.client(me);
    svc.client(make_device("second", false));
    OpenVault v;
    v.token(kToken);
    // The stored address ends in a slash, so the client built from the vault has to trim it as
    // well.
    v.sync_state(me.credentials->device_id, svc.s.url() + "/");
    v.key_of(me);
    auto client = hosted::open_vault_device_client(v.state, v.kc);
    ASSERT_TRUE(client) << client.error().to_string();
    auto list = hosted::list_sync_devices(*client);
    ASSERT_TRUE(list) << list.error().to_string();
    EXPECT_EQ(svc.last()["check"], "ed25519");
    const std::string json = hosted::devices_json(*list);
    const Json parsed = Json::parse(json);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0]["device_id"], me.credentials->device_id);
    EXPECT_EQ(parsed[1]["device_id"], "second");
    // Compared up to the opening quote of `last_seen`, whose value differs from run to run. This
    // fixes the order of the members before it.
    EXPECT_EQ(json.rfind(R"([{"device_id":"0123456789abcdef0123456789abcdef","name":"test device","platform":"linux",)"
                         R"("sync_version":0,"last_seen":")",
                         0),
              0u)
        << json;
}

TEST(DeviceList, ReplyShapes) {
    Service svc;
    const Device me = make_device("dev", false);
    auto client = svc.client(me);
    // Unknown members are dropped from the output and a negative version passes. `{}` and `[]`
    // both read as a missing `devices`, which counts as null and has no position in the text. A
    // wrong value, a missing member or a doubled one fails the whole list, with the column where
    // the parser noticed it.
    struct Case {
        std::string body;
        std::string result;  // the reply JSON, or the error text
        bool ok;
    } cases[] = {
        {R"({"devices": []})", "[]", true},
        {R"({"devices": [{"device_id":"a","name":"n","platform":"p","sync_version":-4,"last_seen":"t","x":1}],"y":2})",
         R"([{"device_id":"a","name":"n","platform":"p","sync_version":-4,"last_seen":"t"}])", true},
        {"{}", "devices parse error: invalid type: null, expected a sequence", false},
        {"[]", "devices parse error: invalid type: null, expected a sequence", false},
        {R"({"devices": {}})", "devices parse error: invalid type: map, expected a sequence at line 1 column 12",
         false},
        {R"({"devices": [{"device_id":"a","name":"n","platform":"p","sync_version":1}]})",
         "devices parse error: missing field `last_seen` at line 1 column 73", false},
        {R"({"devices": [{"device_id":"a","name":"n","platform":"p","sync_version":1.5,"last_seen":"t"}]})",
         "devices parse error: invalid type: floating point `1.5`, expected i64 at line 1 column 74", false},
        {R"({"devices": [{"device_id":"a","device_id":"b","name":"n","platform":"p","sync_version":1,"last_seen":"t"}]})",
         "devices parse error: duplicate field `device_id` at line 1 column 41", false},
    };
    for (const auto& c : cases) {
        svc.replies(Json::array({{{"path", "/api/v2/devices"}, {"body", c.body}}}));
        auto r = hosted::list_sync_devices(client);
        // The error text is added to the message only on failure, as a good result has no error to
        // read.
        ASSERT_EQ(r.has_value(), c.ok) << c.body << (r ? "" : " -> " + r.error().to_string());
        EXPECT_EQ(c.ok ? hosted::devices_json(*r) : r.error().to_string(), c.result);
        EXPECT_EQ(svc.last()["check"], "hmac");
    }
    // Text that is no JSON gives an HTTP error, unlike valid JSON of the wrong shape, which gives
    // a devices parse error.
    svc.replies(Json::array({{{"path", "/api/v2/devices"}, {"body", "not json"}}}));
    auto r = hosted::list_sync_devices(client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "HTTP error: expected ident at line 1 column 2");
}

TEST(DeviceRemoval, OnePathSegmentWhateverTheId) {
    Service svc;
    const Device me = make_device("me", true);
    auto client = svc.client(me);
    for (const char* id : {"a/b?c", "x y#z", "..", "%2F"}) {
        // The target is made known first, so that the DELETE finds something to remove.
        svc.client(make_device(id, false));
        auto r = hosted::remove_sync_device(client, id);
        ASSERT_TRUE(r) << id << ": " << r.error().to_string();
        EXPECT_EQ(svc.last()["check"], "ed25519") << id;
        EXPECT_EQ(svc.last()["method"], "DELETE");
    }
    auto log = svc.requests();
    // A raw slash, `?` or `#` would split the path or end it, and a raw `..` would climb out of
    // it. The percent sign is escaped too: `%2F` becomes `%252F`, and decoding once gives the id
    // back.
    const std::string paths[] = {"/api/v2/devices/a%2Fb%3Fc", "/api/v2/devices/x%20y%23z", "/api/v2/devices/%2E%2E",
                                 "/api/v2/devices/%252F"};
    // Four DELETEs and nothing else: making the devices known sent no requests.
    ASSERT_EQ(log.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(log[i]["path"], paths[i]);

    auto gone = hosted::remove_sync_device(client, "never-there");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().to_string(), R"(404 Not Found: {"error": "unknown device"})");

    // This device's own id is not refused; a 204 without a body is success.
    ASSERT_TRUE(hosted::remove_sync_device(client, "me"));
    EXPECT_EQ(svc.last()["path"], "/api/v2/devices/me");
    // `me` was just removed, so the answer is scripted and does not depend on the service's list.
    // The scripted path ends at the slash and still matches the request for `someone`.
    svc.replies(Json::array({{{"path", "/api/v2/devices/"}, {"method", "DELETE"}, {"status", 204}}}));
    EXPECT_TRUE(hosted::remove_sync_device(hosted::sync_http_client(svc.s.url(), make_device("me", false).credentials),
                                           "someone"));
}

// A segment that is just `.` or `..` is escaped because URLs give those two a meaning; `...` and
// `a.b` keep their dots. Bytes outside ASCII are escaped one by one, so the two bytes of an
// accented letter give `%C3%A9`. Punctuation that a path may hold stays as it is.
TEST(DeviceRemoval, PathSegments) {
    struct Case {
        const char* id;
        const char* segment;
    } cases[] = {
        {"0123456789abcdef", "0123456789abcdef"},
        {"a/b?c", "a%2Fb%3Fc"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {"a.b", "a.b"},
        {"x\\y", "x%5Cy"},
        {"\"<>`{}", "%22%3C%3E%60%7B%7D"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"tab\there", "tab%09here"},
        {"!$&'()*+,;=:@[]|^", "!$&'()*+,;=:@[]|^"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hosted::device_path_segment(c.id), c.segment) << c.id;
}

}  // namespace
