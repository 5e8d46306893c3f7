// The hosted vault store against the stand-in: push query, conflicts, pulls, manifest and usage.
#include "hosted/vault_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

#include "service.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using namespace nuvrel;
using namespace nuvrel::hosted_test;
using hosted::PushParams;

// Drives the hosted store over HTTP and checks both ends: the value or error the store returns,
// and the requests the service recorded. Every HostedStore test starts from a Store, which brings
// up a service and registers a device with a key. Replies come either from the service's own state
// or from a queue filled per path, and a queued reply must be in place before the call it answers.
// RuntimeFolder points XDG_RUNTIME_DIR at a temporary folder for the tests that watch the pull
// files, and puts the variable back afterwards.
std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// The order of the members matters: client is made from svc and device, and store from client, and
// members are initialised in the order they are declared.
struct Store {
    Service svc;
    Device device = make_device("dev", true);
    hosted::DeviceApiClient client = svc.client(device);
    hosted::HostedVaultStore store{client};

    // Queues one reply. Calls in a row add up instead of replacing each other, and a path without
    // a query also answers requests that carry one, as the pull tests rely on.
    void reply(const std::string& path, int status, const std::string& body) {
        svc.replies(Json::array({{{"path", path}, {"status", status}, {"body", body}}}));
    }
};

// Optional fields that are not set are left out, and so is a false force_reset. An expected
// version of 0 is set and therefore sent, which is how a first push differs from one with no
// expectation.
TEST(PushQuery, FieldsInTheirOrder) {
    const std::string oid = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        // Filled by position: version, bundle type, expected previous version, force_reset, head
        // oid, device id. The device id "d" appears in no query. The head oid is percent-encoded,
        // so "a+b/c d" becomes "a%2Bb%2Fc%20d", while "~", ".", "_" and "-" stay.
        PushParams p;
        std::string query;
    } cases[] = {
        {{7, "incremental", 6, false, std::nullopt, "d"},
         "version=7&bundle_type=incremental&expected_previous_version=6"},
        {{1, "snapshot", 0, true, oid, "d"},
         "version=1&bundle_type=snapshot&expected_previous_version=0&force_reset=true&head_oid=" + oid},
        {{3, "incremental", std::nullopt, false, std::nullopt, "d"}, "version=3&bundle_type=incremental"},
        {{3, "incremental", -2, false, "a+b/c d~e.f_g-h", "d"},
         "version=3&bundle_type=incremental&expected_previous_version=-2&head_oid=a%2Bb%2Fc%20d~e.f_g-h"},
        {{4, "odd type&x", std::nullopt, true, std::nullopt, "d"}, "version=4&bundle_type=odd type&x&force_reset=true"},
    };
    for (const auto& c : cases) EXPECT_EQ(hosted::push_query(c.p), c.query);
}

// Queues no replies: versions, the conflict and the 404 come from what the service itself has
// stored, so each push depends on the ones before it.
TEST(HostedStore, PushPullAndTheServicesConflict) {
    Store t;
    const std::string oid(40, 'a');
    auto first = t.store.push(bytes("snapshot-bytes"), {1, "snapshot", 0, true, oid, "dev"});
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(*first, "1");
    const Json req = t.svc.last();
    EXPECT_EQ(
        req["path"],
        "/api/v2/vault/push?version=1&bundle_type=snapshot&expected_previous_version=0&force_reset=true&head_oid=" +
            oid);
    EXPECT_EQ(header_of(req, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(body_of(req), "snapshot-bytes");
    // The content type follows the signed headers.
    std::vector<std::string> names;
    for (const auto& h : req["headers"]) names.push_back(h[0]);
    // A name that is not found gives the size of the list, which could pass for the place after
    // the last header. The check of the Content-Type value above rules that out.
    auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_EQ(at("Content-Type"), at("X-Signature-Scheme") + 1);

    auto second = t.store.push(bytes("incr"), {2, "incremental", 1, false, std::nullopt, "dev"});
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "2");

    // The service is already at 2, so a push that expects 1 conflicts. The error holds the
    // service's version 2, its latest snapshot 1 from the first push, and the 1 we expected.
    auto stale = t.store.push(bytes("late"), {2, "incremental", 1, false, std::nullopt, "dev"});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, sync::SyncError::Kind::VersionMismatch);
    EXPECT_EQ(stale.error().server_version, 2);
    EXPECT_EQ(stale.error().snapshot_version, 1);
    EXPECT_EQ(stale.error().expected_version, 1);
    EXPECT_EQ(stale.error().to_string(), "server at v2, we expected v1");

    auto pulled = t.store.pull(2);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(*pulled, bytes("incr"));
    // Version 9 was not pushed. The service's JSON goes into the error text as it came, without
    // being parsed.
    auto missing = t.store.pull(9);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), R"(pull failed (404 Not Found): {"error": "no such version"})");
}

// A 409 is a version mismatch whatever its body holds. A server or snapshot version that is absent
// or not a fitting integer counts as 0, and the expected version falls back to the one that was
// sent, or to 0 when none was.
TEST(HostedStore, ConflictValues) {
    Store t;
    struct Case {
        std::string body;
        // What the push says it expects. With 7 sent and client_expected_previous 9 in the reply,
        // 9 wins; without that field, 7 stays.
        std::optional<std::int64_t> sent;
        std::int64_t server, snapshot, expected;
    } cases[] = {
        {"", 7, 0, 0, 7},
        {"not json", 7, 0, 0, 7},
        {"", std::nullopt, 0, 0, 0},
        {R"({"current_version": 12, "client_expected_previous": 9})", 7, 12, 0, 9},
        {R"({"current_version": 12, "latest_snapshot_version": 10})", 7, 12, 10, 7},
        {R"({"current_version": "12"})", 7, 0, 0, 7},
        {R"({"current_version": 1.5, "client_expected_previous": 9223372036854775808})", 7, 0, 0, 7},
        {R"({"current_version": -3})", std::nullopt, -3, 0, 0},
        {"[12]", 7, 0, 0, 7},
    };
    // The number 9223372036854775808 is one more than a signed 64-bit integer holds, so it is
    // ignored and the expected version stays 7. A negative -3 does fit and is passed on unchanged.
    for (const auto& c : cases) {
        t.reply("/api/v2/vault/push", 409, c.body);
        auto r = t.store.push(bytes("b"), {8, "incremental", c.sent, false, std::nullopt, "dev"});
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().kind, sync::SyncError::Kind::VersionMismatch) << c.body;
        EXPECT_EQ(r.error().server_version, c.server) << c.body;
        EXPECT_EQ(r.error().snapshot_version, c.snapshot) << c.body;
        EXPECT_EQ(r.error().expected_version, c.expected) << c.body;
    }
}

// A success status with readable JSON is a success even when no usable version is in it; the text
// is then empty. A 413 has a fixed text that drops the body, and the other failures show status,
// reason and body.
TEST(HostedStore, PushReplies) {
    Store t;
    struct Case {
        int status;
        std::string body;
        std::string result;  // the text, or the error's display text
        bool ok;
    } cases[] = {
        {200, R"({"version": 8})", "8", true},
        {200, "{}", "", true},
        {200, R"({"version": -1})", "", true},
        {200, R"({"version": "8"})", "", true},
        {201, "[8]", "", true},
        {413, "too big", "storage quota exceeded", false},
        {500, "boom", "push failed (500 Internal Server Error): boom", false},
        {401, "who", "push failed (401 Unauthorized): who", false},
        {403, "", "push failed (403 Forbidden): ", false},
    };
    for (const auto& c : cases) {
        t.reply("/api/v2/vault/push", c.status, c.body);
        auto r = t.store.push(bytes("b"), {8, "incremental", 7, false, std::nullopt, "dev"});
        // Must stop the case on a mismatch, because the next line reads the value or the error
        // according to c.ok, not according to what r holds.
        ASSERT_EQ(r.has_value(), c.ok) << c.status << " " << c.body;
        EXPECT_EQ(c.ok ? *r : r.error().to_string(), c.result);
    }
    // An empty success reply is no JSON.
    t.reply("/api/v2/vault/push", 204, "");
    // Unlike "{}", an empty body does not parse, so even a 204 ends as an Http error.
    auto empty = t.store.push(bytes("b"), {8, "incremental", 7, false, std::nullopt, "dev"});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, sync::SyncError::Kind::Http);
}

// Five bytes against a quota of four. The refusal is the service's own here and must read the same
// as the queued 413 in the push replies.
TEST(HostedStore, QuotaOfTheService) {
    Store t;
    t.svc.s.post("/__control/quota", Json{{"token", kToken}, {"quota_bytes", 4}}.dump());
    auto r = t.store.push(bytes("12345"), {1, "snapshot", 0, true, std::nullopt, "dev"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "storage quota exceeded");
}

TEST(HostedStore, PullFailures) {
    Store t;
    t.reply("/api/v2/vault/pull", 401, "bad token");
    auto r = t.store.pull(3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "pull failed (401 Unauthorized): bad token");
    EXPECT_EQ(t.svc.last()["path"], "/api/v2/vault/pull?version=3");
    // 599 has no standard reason phrase, so the text shows a placeholder in its place.
    t.reply("/api/v2/vault/pull", 599, "odd");
    // The largest unsigned 64-bit value must reach the query whole; passing through a signed type
    // on the way would turn it into -1.
    auto odd = t.store.pull(18446744073709551615ull);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().to_string(), "pull failed (599 <unknown status code>): odd");
    EXPECT_EQ(t.svc.last()["path"], "/api/v2/vault/pull?version=18446744073709551615");
}

// pull_after(2) picks the manifest's versions above 2 and keeps the order they are listed in. From
// 5, 1, 3, 4 it pulls 5, 3, 4, without sorting.
TEST(HostedStore, PullAfterFollowsTheManifestsOrder) {
    Store t;
    const std::string manifest =
        R"({"vault_id":"v","current_version":5,"bundles":[{"version":5},{"version":1},{"version":3},{"version":4}]})";
    // Each queued path includes the version, so a reply can answer only the pull it was written
    // for, whatever order the pulls come in.
    auto queue_pulls = [&] {
        for (int v : {5, 3, 4})
            t.reply("/api/v2/vault/pull?version=" + std::to_string(v), 200, "bundle " + std::to_string(v));
    };
    t.reply("/api/v2/vault/manifest", 200, manifest);
    queue_pulls();
    // Queuing replies adds nothing to the recorded requests, so the counts below grow by the
    // store's own calls alone.
    const auto before = t.svc.requests().size();
    auto r = t.store.pull_after(2);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 3u);
    const std::uint64_t order[] = {5, 3, 4};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*r)[i].first, order[i]);
        EXPECT_EQ((*r)[i].second, bytes("bundle " + std::to_string(order[i])));
    }
    // The account's usage once, for the cap of every reply.
    auto log = t.svc.requests();
    // Five requests: one manifest, one usage and three pulls.
    ASSERT_EQ(log.size(), before + 5);
    EXPECT_EQ(log[before]["path"], "/api/v2/vault/manifest");
    EXPECT_EQ(log[before + 1]["path"], "/api/v2/vault/usage");
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(log[before + 2 + i]["path"], "/api/v2/vault/pull?version=" + std::to_string(order[i]));

    // Nothing after: one manifest request, no pull.
    t.reply("/api/v2/vault/manifest", 200, manifest);
    // The highest listed version is 5 and the comparison is strict, so nothing is left to pull.
    // The usage request is skipped too, which makes the total 6.
    auto none = t.store.pull_after(5);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(t.svc.requests().size(), before + 6);

    // The second of three pulls fails: its error, no bundles.
    t.reply("/api/v2/vault/manifest", 200, manifest);
    t.reply("/api/v2/vault/pull?version=5", 200, "bundle 5");
    t.reply("/api/v2/vault/pull?version=3", 500, "lost");
    auto failed = t.store.pull_after(2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "pull failed (500 Internal Server Error): lost");
    // Four more than the 6 before: manifest, usage, the pull of 5 and the failed pull of 3.
    // Version 4 is not asked for after the failure, and the bundle already pulled is not handed
    // back.
    EXPECT_EQ(t.svc.requests().size(), before + 10);

    t.reply("/api/v2/vault/manifest", 500, "down");
    auto down = t.store.pull_after(0);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().to_string(), "manifest fetch failed (500 Internal Server Error): down");
}

// The runtime folder of one test, in a folder of its own.
struct RuntimeFolder {
    nuvrel::testing::TempDir root{"nuvrel-runtime"};
    // Empty means the variable was not set at all, which the destructor restores by unsetting it.
    // Setting it to an empty string would be a different state.
    std::optional<std::string> saved;
    // The environment belongs to the whole process, so the tests declare this object before their
    // Store: the change is in place before the store is used and is undone after the store is
    // gone.
    RuntimeFolder() {
        if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved = v;
        ::setenv("XDG_RUNTIME_DIR", root.path().c_str(), 1);
    }
    ~RuntimeFolder() {
        if (saved)
            ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    // Only named here, not created, so the mode the tests read from it is the one the pull gave
    // it.
    std::filesystem::path folder() const { return root / "nuvrel"; }
    // The pull files there now.
    std::vector<std::filesystem::path> pull_files() const {
        std::vector<std::filesystem::path> out;
        // With an error code, a folder that does not exist yet gives an empty list instead of an
        // exception. The waiting test needs that, since it looks before the first pull has made
        // the folder.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder(), ec))
            if (e.path().filename().string().starts_with("pull-")) out.push_back(e.path());
        return out;
    }
};

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask keeps the
// setuid, setgid and sticky bits, so a comparison with 0700 is exact; a missing path gives 0 and
// matches no expected mode.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A pull accepts at most the bytes the account stores plus a fixed margin, so a reply cannot grow
// without bound. The test checks the limit on both sides: cap bytes arrive whole, and cap + 1 is
// refused.
TEST(HostedStore, PullReplyCapIsTheAccountsUsagePlusTheMargin) {
    RuntimeFolder run;
    Store t;
    ASSERT_TRUE(t.store.push(bytes("snapshot-bytes"), {1, "snapshot", 0, true, std::nullopt, "dev"}));
    // The length of "snapshot-bytes", the one bundle this account stores.
    const std::uint64_t used = 14;
    const std::uint64_t cap = used + hosted::kBundleReplyMargin;
    EXPECT_EQ(hosted::bundle_reply_cap({static_cast<std::int64_t>(used), 0}), cap);
    // A negative usage counts as 0 and leaves just the margin. The largest signed value is held at
    // kMaxBundleReply instead of having the margin added past it.
    EXPECT_EQ(hosted::bundle_reply_cap({-5, 0}), hosted::kBundleReplyMargin);
    EXPECT_EQ(hosted::bundle_reply_cap({INT64_MAX, 0}), hosted::kMaxBundleReply);

    const std::string refused = "the service sent more than " + std::to_string(cap) +
                                " bytes for version 1 while the account stores 14 bytes; the pull was refused";
    struct Case {
        std::uint64_t zeros;
        bool through_pull_after;
        std::string error;  // empty: pulled whole
    } cases[] = {
        {cap, false, ""},
        {cap + 1, false, refused},
        {cap + 1, true, refused},
    };
    for (const auto& c : cases) {
        t.svc.replies(Json::array({{{"path", "/api/v2/vault/pull?version=1"}, {"zeros", c.zeros}}}));
        // Starts as an empty success and is replaced in each branch below, so both ways of pulling
        // share the checks that follow.
        std::expected<std::vector<std::uint8_t>, sync::SyncError> r;
        if (c.through_pull_after) {
            // The service's own manifest lists version 1, so this makes one pull, which must be
            // refused with the same text as a direct pull.
            auto all = t.store.pull_after(0);
            if (all)
                r = std::move(all->at(0).second);
            else
                r = std::unexpected(all.error());
        } else {
            r = t.store.pull(1);
        }
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(r->size(), c.zeros);
            EXPECT_EQ(std::count(r->begin(), r->end(), 0), static_cast<std::ptrdiff_t>(c.zeros));
        } else {
            ASSERT_FALSE(r) << c.zeros;
            EXPECT_EQ(r.error().to_string(), c.error);
        }
        // Checked after the accepted pull and after both refused ones: the file must be gone
        // whichever way the pull ended.
        EXPECT_TRUE(run.pull_files().empty()) << c.zeros;
    }
    // The stored version itself, and an error reply's text, come through the file as well.
    auto pulled = t.store.pull(1);
    ASSERT_TRUE(pulled) << pulled.error().to_string();
    EXPECT_EQ(*pulled, bytes("snapshot-bytes"));
    auto missing = t.store.pull(9);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), R"(pull failed (404 Not Found): {"error": "no such version"})");
    EXPECT_TRUE(run.pull_files().empty());
    EXPECT_EQ(mode_of(run.folder()), 0700u);
}

TEST(HostedStore, PullFileIsOwnerOnlyWhileTheReplyArrivesAndGoneAfter) {
    RuntimeFolder run;
    Store t;
    ASSERT_TRUE(t.store.push(bytes("snapshot-bytes"), {1, "snapshot", 0, true, std::nullopt, "dev"}));
    // Held after its first MiB until the gate opens; then more than the cap.
    t.svc.replies(Json::array(
        {{{"path", "/api/v2/vault/pull?version=1"}, {"zeros", hosted::kBundleReplyMargin * 2}, {"gate", "pull"}}}));
    // The pull runs on its own thread because it waits for the rest of a reply that this thread
    // releases later. A direct call would wait for good.
    auto pulling = std::async(std::launch::async, [&] { return t.store.pull(1); });
    std::vector<std::filesystem::path> files;
    ASSERT_TRUE(nuvrel::testing::wait_until(
        [&] {
            // Keeps the list from the last look, so the checks after the wait use the same file
            // that was seen growing. The error code covers a file that goes away between the
            // listing and the size.
            files = run.pull_files();
            std::error_code ec;
            const auto size = files.empty() ? 0 : std::filesystem::file_size(files[0], ec);
            return !files.empty() && !ec && size > 0;
        },
        std::chrono::seconds{60}));
    ASSERT_EQ(files.size(), 1u);
    // Checked while the reply is still held back: the mode has to be right as the data arrives,
    // not just once the file is complete.
    EXPECT_EQ(mode_of(files[0]), 0600u);
    EXPECT_EQ(mode_of(run.folder()), 0700u);
    // Comes after the mode checks, since the file goes away once the pull ends, and before get(),
    // which waits for that end.
    t.svc.s.post("/__control/gates", Json{{"gate", "pull"}}.dump());
    auto r = pulling.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("the pull was refused"), std::string::npos) << r.error().to_string();
    EXPECT_TRUE(run.pull_files().empty());
}

// Unknown fields are ignored and several fields have defaults or a second name, but a known field
// with a wrong type, or given twice, refuses the whole manifest.
TEST(HostedStore, ManifestVariants) {
    Store t;
    auto fetch = [&](const std::string& body) {
        t.reply("/api/v2/vault/manifest", 200, body);
        return t.store.manifest();
    };
    auto full = fetch(R"({"vault_id":"v","current_version":4,"latest_snapshot_version":2,"bundles":[)"
                      R"({"version":2,"bundle_type":"snapshot","blob_key":"k2","size_bytes":10,"created_at":"t",)"
                      R"("device_id":"d","extra":1}],"snapshot":{"version":2,"blob_key":"k2","size_bytes":10,)"
                      R"("created_at":"t"},"other":true})");
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(full->vault_id, "v");
    EXPECT_EQ(full->latest_snapshot_version, 2u);
    ASSERT_EQ(full->bundles.size(), 1u);
    EXPECT_EQ(full->bundles[0].bundle_type, hosted::BundleType::Snapshot);
    EXPECT_EQ(full->bundles[0].blob_key, "k2");
    ASSERT_TRUE(full->snapshot);
    EXPECT_EQ(full->snapshot->size_bytes, 10u);

    // "blobs", "blob_type" and "blob_path" are read as "bundles", "bundle_type" and "blob_key".
    auto aliases = fetch(R"({"vault_id":"v","current_version":1,"blobs":[{"version":1,"blob_type":"snapshot",)"
                         R"("blob_path":"p"}]})");
    ASSERT_TRUE(aliases) << aliases.error().to_string();
    ASSERT_EQ(aliases->bundles.size(), 1u);
    EXPECT_EQ(aliases->bundles[0].bundle_type, hosted::BundleType::Snapshot);
    EXPECT_EQ(aliases->bundles[0].blob_key, "p");

    // A null snapshot counts as none, and the absent latest_snapshot_version and bundles become 0
    // and an empty list. A null is not accepted everywhere: the refused list has one for
    // latest_snapshot_version and one for device_id.
    auto bare = fetch(R"({"vault_id":"v","current_version":0,"snapshot":null})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->latest_snapshot_version, 0u);
    EXPECT_TRUE(bare->bundles.empty());
    EXPECT_FALSE(bare->snapshot);

    // The version alone is enough for an entry. Without a type it is incremental, with an empty
    // key and size 0.
    auto entry = fetch(R"({"vault_id":"v","current_version":1,"bundles":[{"version":1}]})");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->bundles[0].bundle_type, hosted::BundleType::Incremental);
    EXPECT_EQ(entry->bundles[0].blob_key, "");
    EXPECT_EQ(entry->bundles[0].size_bytes, 0u);

    // Covers a field given under both of its names, an unknown bundle type, nulls, a snapshot
    // without created_at, a fractional and a negative version, no vault_id, text after the object,
    // and an empty body.
    const char* refused[] = {
        R"({"vault_id":"v","current_version":1,"bundles":[],"blobs":[]})",
        R"({"vault_id":"v","current_version":1,"bundles":[{"version":1,"bundle_type":"full"}]})",
        R"({"vault_id":"v","current_version":1,"bundles":[{"version":1,"device_id":null}]})",
        R"({"vault_id":"v","current_version":1,"bundles":[{"version":1,"bundle_type":"snapshot","blob_type":"snapshot"}]})",
        R"({"vault_id":"v","current_version":1,"snapshot":{"version":1,"blob_key":"k","size_bytes":1}})",
        R"({"vault_id":"v","current_version":1.5})",
        R"({"vault_id":"v","current_version":-1})",
        R"({"vault_id":"v","current_version":1,"latest_snapshot_version":null})",
        R"({"current_version":1})",
        R"({"vault_id":"v","current_version":1} x)",
        "",
    };
    for (const char* body : refused) {
        auto r = fetch(body);
        ASSERT_FALSE(r) << body;
        // rfind from position 0 can match only at the very start, so this tests the prefix and
        // leaves the parser's own wording free.
        EXPECT_EQ(r.error().to_string().rfind("manifest parse error: ", 0), 0u) << r.error().to_string();
    }
    // The message uses the field's main name although the second one was written "blobs". Column
    // 56 is the closing quote of "blobs", where the repeat is known.
    EXPECT_EQ(fetch(refused[0]).error().to_string(),
              "manifest parse error: duplicate field `bundles` at line 1 column 56");
}

TEST(HostedStore, Usage) {
    Store t;
    auto real = t.store.usage();
    ASSERT_TRUE(real) << real.error().to_string();
    EXPECT_EQ(real->used_bytes, 0);
    EXPECT_EQ(real->quota_bytes, std::int64_t{1} << 30);

    // total_bytes is a second name for used_bytes, so giving both is refused even when they agree.
    // quota_bytes is required, a negative usage is accepted, and 9223372036854775808 is refused
    // because it does not fit a signed 64-bit integer.
    struct Case {
        std::string body;
        std::optional<std::pair<std::int64_t, std::int64_t>> usage;
    } cases[] = {
        {R"({"total_bytes": 10, "quota_bytes": 100})", std::pair<std::int64_t, std::int64_t>{10, 100}},
        {R"({"used_bytes": -1, "quota_bytes": 0, "x": 1})", std::pair<std::int64_t, std::int64_t>{-1, 0}},
        {R"({"used_bytes": 1, "total_bytes": 1, "quota_bytes": 100})", std::nullopt},
        {R"({"used_bytes": 1})", std::nullopt},
        {R"({"used_bytes": 9223372036854775808, "quota_bytes": 1})", std::nullopt},
    };
    for (const auto& c : cases) {
        t.reply("/api/v2/vault/usage", 200, c.body);
        auto r = t.store.usage();
        if (c.usage) {
            ASSERT_TRUE(r) << c.body;
            EXPECT_EQ(r->used_bytes, c.usage->first);
            EXPECT_EQ(r->quota_bytes, c.usage->second);
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().to_string().rfind("usage parse error: ", 0), 0u) << r.error().to_string();
        }
    }
    t.reply("/api/v2/vault/usage", 403, "no");
    EXPECT_EQ(t.store.usage().error().to_string(), "usage fetch failed (403 Forbidden): no");
}

TEST(HostedStore, Reset) {
    Store t;
    // Gives the account a version, so that the empty manifest after the reset shows that something
    // was removed.
    ASSERT_TRUE(t.store.push(bytes("x"), {1, "snapshot", 0, true, std::nullopt, "dev"}));
    ASSERT_TRUE(t.store.reset());
    // Read before manifest() is called, which would itself become the last recorded request.
    const Json req = t.svc.last();
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["path"], "/api/v2/vault/reset");
    EXPECT_EQ(body_of(req), "");
    // With no body to describe, the request must not carry a content type, unlike a push.
    EXPECT_EQ(header_of(req, "Content-Type"), std::nullopt);
    auto m = t.store.manifest();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->current_version, 0u);
    EXPECT_TRUE(m->bundles.empty());

    t.reply("/api/v2/vault/reset", 500, "x");
    EXPECT_EQ(t.store.reset().error().to_string(), "remote reset failed (500 Internal Server Error): x");
}

}  // namespace
