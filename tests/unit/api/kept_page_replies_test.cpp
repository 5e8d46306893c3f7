// The kept replies of page reads by path: a kept reply is served only while its file keeps the
// stamp it was made from, with every check of the read as before; edits by other tools, links,
// locks and other vaults never meet old bytes, and the Secrets scope never meets a kept reply.
#include "api/routes/kept_page_replies.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "api/routes/pages.hpp"
#include "pages/page.hpp"
#include "pages/page_ops.hpp"
#include "pages/secret.hpp"
#include "pages/vault_files.hpp"
#include "support/fake_api_host.hpp"
#include "support/files.hpp"
#include "support/run_command.hpp"
#include "support/settled_reply.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_vault.hpp"
#include "vault/lock.hpp"

namespace nuvrel::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nuvrel::testing::spit;
using vault::ClientScope;

// Nanoseconds, the unit of the stamps' mtime_ns and ctime_ns, so that 3 * kSecond can be added to
// or taken from them directly.
constexpr std::int64_t kSecond = 1'000'000'000;
// No page in these tests has this text, so a get that returns it was answered from the store and
// not from the file.
constexpr std::string_view kKeptBody = R"({"kept":true})";

// The id, title and times are fixed, so two pages differ only in their folder and body. The folder
// goes into the front matter and need not match where the file is put.
std::string page_text(std::string_view folder, std::string_view body) {
    pages::PageMeta meta;
    meta.id = "id-1";
    meta.title = "A page";
    meta.folder = std::string(folder);
    meta.created_at = meta.updated_at = *base::UtcDateTime::parse_rfc3339("2026-01-01T00:00:00Z");
    return *pages::render_page_text(meta, body);
}

// The single quotes do two jobs: they guard the path in the shell, and inside a double-quoted
// python3 -c script they make it a Python string. A path with a single quote in it would break
// both.
std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

// Each test gets an open vault, and reads go through the real route handler by get().
// keep_marked() plants a recognisable reply, so a test can tell a hit from a read of the file, and
// fresh() gives the reply to compare with.
class KeptPageReplyTest : public ::testing::Test {
protected:
    // Pages just written count as settled, as they would 3 s later.
    void SetUp() override {
        set_kept_reply_clock_ahead_for_test(10 * kSecond);
        key = tv.open(*host->vault);
    }
    // The lead is set through a free function and outlives the fixture object, so it is put back
    // to 0 for the tests that run next.
    void TearDown() override { set_kept_reply_clock_ahead_for_test(0); }

    // Calls the handler directly. The request, client and params are locals that the input refers
    // to, so the reply is settled before they go out of scope. An empty namespaces list stands for
    // a client without limits.
    Response get(std::string path, ClientScope scope = ClientScope::Notes, std::vector<std::string> namespaces = {}) {
        Request req;
        req.method = "GET";
        req.target = "/api/pages/x";
        const std::map<std::string, std::string> params{{"path_or_id", std::move(path)}};
        const AuthInfo who{"c", "Client", std::nullopt, scope, std::move(namespaces)};
        const RouteInput in{ctx, req, &who, params};
        return nuvrel::testing::settled_reply(api_get_page(in));
    }
    // Looked up at each call and not held in a member, because locking or opening another vault
    // lets go of the store that was in use.
    KeptPageReplies& kept() { return *kept_page_replies(*host->vault); }
    // The reply the read gives with nothing kept for the page.
    Response fresh(const std::string& path) {
        // With the entry gone the read has to go to the file. That read may then keep its own
        // reply, so the store is not left empty afterwards.
        kept().forget(path);
        return get(path);
    }
    // A marked reply kept for the file as it is now: served only as long as it stays so.
    void keep_marked(const std::string& path, std::string page_folder = "general") {
        auto stamp = pages::stamp_plain_vault_file(tv.path(), path);
        ASSERT_TRUE(stamp) << path;
        kept().forget(path);
        // Stored under the stamp taken just above. The clock runs 10 s ahead, so a file written a
        // moment ago passes the 3 s rule, and the callback's true lets its file system through.
        kept().keep(tv.path().native(), path,
                    KeptPageReply{*stamp, std::move(page_folder), json_text_reply(std::string(kKeptBody))},
                    kept_reply_clock_ns(), [] { return true; });
        ASSERT_EQ(get(path).body, kKeptBody) << "the marked reply is served while the file is unchanged";
    }
    static void expect_same(const Response& a, const Response& b, const std::string& what) {
        EXPECT_EQ(a.status, b.status) << what;
        EXPECT_EQ(a.content_type, b.content_type) << what;
        EXPECT_EQ(a.headers, b.headers) << what;
        EXPECT_EQ(a.body, b.body) << what;
    }

    std::shared_ptr<nuvrel::testing::FakeApiHost> host = std::make_shared<nuvrel::testing::FakeApiHost>();
    ApiContext ctx{host};
    nuvrel::testing::TempVault tv{"nuvrel-kept-replies"};
    nuvrel::testing::TempDir outside{"nuvrel-kept-replies-outside"};
    base::SecretBytes key;
};

TEST(SettledForKeeping, OnlyChangesAtLeastThreeSecondsBeforeTheRead) {
    // Only the distance to this moment matters. With a read at 1000 s, a change at 997 s is
    // settled and one a nanosecond later is not.
    const std::int64_t read = 1'000 * kSecond;
    // Both times must be at least 3 s old. The second and third cases each make one time 10 s old
    // and leave the other a nanosecond short, so a check of either time alone would fail here.
    const struct {
        std::int64_t mtime, ctime;
        bool settled;
    } cases[] = {
        {read - 3 * kSecond, read - 3 * kSecond, true},
        {read - 10 * kSecond, read - 3 * kSecond + 1, false},  // the contents' change is old, the inode's not
        {read - 3 * kSecond + 1, read - 10 * kSecond, false},  // a time set back still leaves ctime
        {read - 2 * kSecond, read - 2 * kSecond, false},       // within the step of a 2-s file system
        {read, read, false},
        {read + kSecond, read - 10 * kSecond, false},  // a time ahead of the clock
    };
    for (const auto& c : cases) {
        base::FileStamp s;
        s.mtime_ns = c.mtime;
        s.ctime_ns = c.ctime;
        EXPECT_EQ(settled_for_keeping(s, read), c.settled) << c.mtime << " " << c.ctime;
    }
}

TEST_F(KeptPageReplyTest, AHitIsTheSlowReadByteForByte) {
    spit(tv / "general/a.md", page_text("general", "Plain words.\n:::secret[Bank]\nenc:v1:AAAA\n:::\nMore.\n"));
    spit(tv / "general/whole.md", page_text("general", "enc:v1:AAAA"));
    for (const std::string path : {"general/a.md", "general/whole.md"}) {
        const Response slow = get(path);
        ASSERT_EQ(slow.status, 200) << slow.body;
        // Without this the second get could be another slow read, and the comparison below would
        // prove nothing about hits.
        ASSERT_TRUE(kept().find(tv.path().native(), path)) << "kept: " << path;
        expect_same(get(path), slow, path);
    }
    // One entry for each path: the repeated reads were served from the store and added none.
    EXPECT_EQ(kept().kept_count(), 2u);
    EXPECT_EQ(json::parse(get("general/a.md").body)["content"],
              "Plain words.\n:::secret[Bank]\n[REDACTED]\n:::\nMore.\n");
}

TEST_F(KeptPageReplyTest, EditsByOtherToolsAreSeenAtOnce) {
    const fs::path file = tv / "general/a.md";
    // Each command runs in another process, as an outside tool would. The first writes 5 bytes
    // starting 8 before the end, so the file keeps its size. The names also choose the status
    // checks in the loop, so renaming "removed" or the "a link out" entries would silently skip
    // them.
    const struct {
        const char* name;
        std::string command;
    } edits[] = {
        // The same size, written into the same file within the same second.
        {"in place", fmt::format("/usr/bin/python3 -c \"f=open({},'r+b'); f.seek(-8,2); f.write(b'omega'); "
                                 "f.close()\"",
                                 quoted(file))},
        {"sed -i, a rename over it", fmt::format("sed -i 's/alpha/delta/' {}", quoted(file))},
        {"its old modification time set back",
         fmt::format("/usr/bin/python3 -c \"import os; p={0}; st=os.stat(p); b=open(p,'rb').read(); "
                     "open(p,'r+b').write(b.replace(b'alpha', b'kappa')); os.utime(p, ns=(st.st_atime_ns, "
                     "st.st_mtime_ns))\"",
                     quoted(file))},
        {"touch -d to an old time", fmt::format("touch -d '2020-01-01 00:00:00' {}", quoted(file))},
        {"chmod", fmt::format("chmod 000 {}", quoted(file))},
        {"removed", fmt::format("rm {}", quoted(file))},
        {"a link out of the vault in its place",
         fmt::format("cp {0} {1}/a.md && rm {0} && ln -s {1}/a.md {0}", quoted(file), quoted(outside.path()))},
        {"a link out of the vault for its folder",
         fmt::format("cp -r {0} {1}/general && rm -r {0} && ln -s {1}/general {0}", quoted(tv / "general"),
                     quoted(outside.path()))},
    };
    for (const auto& e : edits) {
        // Built anew each round, since the last one may have left the file missing or a link in
        // place of the file or its folder. remove_all takes away a link itself and not what it
        // points to.
        fs::remove_all(tv / "general");
        fs::create_directories(tv / "general");
        spit(file, page_text("general", "The word alpha here.\n"));
        keep_marked("general/a.md");
        ASSERT_EQ(nuvrel::testing::run_command(e.command).exit_code, 0) << e.name;
        const Response after = get("general/a.md");
        EXPECT_NE(after.body, kKeptBody) << e.name;
        // The expected reply comes from a fresh read and not from a fixed status, because some
        // outcomes depend on the machine: after chmod 000 a root user can still read the file,
        // others cannot.
        expect_same(after, fresh("general/a.md"), e.name);
        if (std::string_view(e.name) == "removed") EXPECT_EQ(after.status, 404) << after.body;
        if (std::string_view(e.name).starts_with("a link out")) EXPECT_EQ(after.status, 404) << e.name;
        // Undoes chmod 000. The check for existence is needed because setting permissions on a
        // missing file throws.
        if (fs::exists(file)) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        // A copy left here would make a later cp -r put its folder inside the old one, as
        // general/general.
        fs::remove_all(outside.path() / "general");
    }
}

TEST_F(KeptPageReplyTest, AFreshFileIsNotKeptAndItsSameSecondEditIsSeen) {
    // Takes back the lead given in SetUp, so the file counts as just written.
    set_kept_reply_clock_ahead_for_test(0);
    const fs::path file = tv / "general/a.md";
    spit(file, page_text("general", "The word alpha here.\n"));
    ASSERT_EQ(get("general/a.md").status, 200);
    EXPECT_EQ(kept().kept_count(), 0u) << "changed less than 3 s ago";
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // "omega" is as long as "alpha", so the size does not give the edit away either.
    spit(file, page_text("general", "The word omega here.\n"));
    // The old modification time back: only the inode's change time tells.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // Has to come after the second write, which would otherwise move the modification time again.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_NE(get("general/a.md").body.find("omega"), std::string::npos);
}

TEST_F(KeptPageReplyTest, NamespaceGuardsJudgeAKeptPageAsTheyJudgeARead) {
    spit(tv / "ai/memory/other/m.md", page_text("ai/memory/other", "by path\n"));
    spit(tv / "general/f.md", page_text("ai/memory/other", "by front matter\n"));
    spit(tv / "ai/memory/mine/m.md", page_text("ai/memory/mine", "allowed\n"));
    const std::vector<std::string> limited{"mine"};
    for (const std::string path : {"ai/memory/other/m.md", "general/f.md", "ai/memory/mine/m.md"}) {
        // Read before the unlimited client's reply is kept, so it shows the guard's own answer.
        // Despite the name it is a 200 for ai/memory/mine/m.md.
        const Response refused_fresh = get(path, ClientScope::Notes, limited);
        ASSERT_EQ(get(path).status, 200) << "kept by an unlimited client: " << path;
        ASSERT_TRUE(kept().find(tv.path().native(), path)) << path;
        expect_same(get(path, ClientScope::Notes, limited), refused_fresh, path);
    }
    // The file lies in general/, so its path shows nothing of the namespace; the folder in its
    // front matter is what gets it refused.
    EXPECT_EQ(get("general/f.md", ClientScope::Notes, limited).status, 403);
    EXPECT_EQ(get("ai/memory/mine/m.md", ClientScope::Notes, limited).status, 200);
}

TEST_F(KeptPageReplyTest, TheSecretsScopeNeverMeetsAKeptReply) {
    // Sealed with the key the vault was opened with, so that a Secrets read can open the block.
    auto sealed = pages::encrypt_secret_blocks(":::secret[Bank]\npassword: hunter2\n:::\n", key);
    ASSERT_TRUE(sealed);
    spit(tv / "general/s.md", page_text("general", *sealed));
    keep_marked("general/s.md");
    const Response opened = get("general/s.md", ClientScope::Secrets);
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_NE(opened.body.find("hunter2"), std::string::npos);
    // The Secrets read passed the kept reply by and also left it in place for Notes clients.
    EXPECT_EQ(get("general/s.md").body, kKeptBody);
    // Nor is a Secrets read kept for a Notes client.
    kept().forget("general/s.md");
    (void)get("general/s.md", ClientScope::Secrets);
    EXPECT_FALSE(kept().find(tv.path().native(), "general/s.md"));
    EXPECT_EQ(get("general/s.md").body.find("hunter2"), std::string::npos);
}

TEST_F(KeptPageReplyTest, LocksAndOtherVaultsNeverServeOldBytes) {
    spit(tv / "general/a.md", page_text("general", "first vault\n"));
    // Holds a page at the same relative path, so a store that looked only at that path would
    // answer with the wrong vault's text.
    nuvrel::testing::TempVault other{"nuvrel-kept-replies-other"};
    spit(other / "general/a.md", page_text("general", "second vault\n"));
    const auto unlocked_again = [&] { ASSERT_TRUE(host->vault->set_master_key(key)); };

    // lets_go tells whether the change empties the store. Moving to another folder under the same
    // key is not expected to, so there only the vault path kept with each reply holds the two
    // pages apart.
    const struct {
        const char* name;
        std::function<void()> change;
        std::string expected;
        bool lets_go;
    } cases[] = {
        {"lock, unlock", [&] { vault::lock_vault(*host->vault), unlocked_again(); }, "first vault", true},
        {"key lock, unlock", [&] { (void)host->vault->clear_keys(), unlocked_again(); }, "first vault", true},
        {"another vault opened", [&] { (void)other.open(*host->vault); }, "second vault", true},
        {"another folder under the same key", [&] { ASSERT_TRUE(host->vault->set_vault_path(other.path())); },
         "second vault", false},
    };
    for (const auto& c : cases) {
        // The case before may have left the other vault's folder or key in place, so both are set
        // back before the marked reply is planted.
        ASSERT_TRUE(host->vault->set_vault_path(tv.path()));
        unlocked_again();
        keep_marked("general/a.md");
        // Taken before the change, because a lookup afterwards could give a new store, whose count
        // of 0 would say nothing about the old one.
        const auto before = vault::key_bound_of<KeptPageReplies>(*host->vault->key_bound);
        c.change();
        const Response r = get("general/a.md");
        EXPECT_NE(r.body.find(c.expected), std::string::npos) << c.name << ": " << r.body;
        if (c.lets_go) EXPECT_EQ(before->kept_count(), 0u) << c.name << ": emptied when let go";
    }
    // Locked: refused as before, whatever is kept.
    ASSERT_TRUE(host->vault->set_vault_path(tv.path()));
    keep_marked("general/a.md");
    // Wipes the key directly and not through lock_vault or clear_keys, which empty the store as
    // the cases above show. The refusal then has to come from the read's own check of the lock.
    host->vault->master_key->with([](std::optional<base::SecretBytes>& k) { vault::wipe_key(k); });
    const Response locked = get("general/a.md");
    EXPECT_EQ(locked.status, 403);
    EXPECT_EQ(locked.body, "Vault is locked");
}

TEST_F(KeptPageReplyTest, OurOwnWriteLetsGoOfThePagesReply) {
    spit(tv / "general/a.md", page_text("general", "before\n"));
    keep_marked("general/a.md");
    Request req;
    req.method = "PUT";
    req.target = "/api/pages/x";
    req.content_type = "application/json";
    req.body = R"({"content":"after\n"})";
    const std::map<std::string, std::string> params{{"path_or_id", "general/a.md"}};
    const AuthInfo who{"c", "Client", std::nullopt, ClientScope::Notes, {}};
    ASSERT_EQ(nuvrel::testing::settled_reply(api_update_page(RouteInput{ctx, req, &who, params})).status, 200);
    // Checked before the next get, which would keep a reply again. find is given no stamp, so this
    // shows that the entry is gone and not merely out of date.
    EXPECT_FALSE(kept().find(tv.path().native(), "general/a.md"));
    EXPECT_EQ(json::parse(get("general/a.md").body)["content"], "after\n");
}

TEST(KeptPageReplies, StayWithinTheirBudgetAndKeepWhatIsAskedFor) {
    KeptPageReplies kept;
    // A thousand of these come to about 100 MB, and the later check for more than 250 left means
    // that over 25 MB of them may stay.
    const std::string body(100'000, 'x');
    base::FileStamp stamp;
    // The answer about a file system is remembered by device number, so the stores below share the
    // one given for device 1.
    stamp.dev = 1;
    const auto keep = [&](const std::string& path) {
        kept.keep("/v", path, KeptPageReply{stamp, "general", json_text_reply(body)}, 10 * kSecond,
                  [] { return true; });
    };
    keep("asked.md");
    for (int i = 0; i < 1'000; ++i) {
        keep(fmt::format("p{}.md", i));
        // The find is also what keeps this entry alive: being asked for counts as use, so the
        // pages nobody asked for go first.
        ASSERT_TRUE(kept.find("/v", "asked.md")) << "asked for before each store: " << i;
        ASSERT_LE(kept.kept_bytes(), KeptPageReplies::kBudgetBytes);
    }
    EXPECT_GT(kept.kept_count(), 250u);
    // Among the first stored and never asked for, so it has made room for later pages.
    EXPECT_FALSE(kept.find("/v", "p0.md"));
    EXPECT_TRUE(kept.find("/v", "p999.md"));
    EXPECT_FALSE(kept.find("/w", "p999.md")) << "another vault folder";

    // Too large, or on a file system whose stamps may lag: not kept.
    kept.keep("/v", "large.md",
              KeptPageReply{stamp, "", json_text_reply(std::string(KeptPageReplies::kLargestReply + 1, 'x'))},
              10 * kSecond, [] { return true; });
    EXPECT_FALSE(kept.find("/v", "large.md"));
    // A device not met before, so the callback is really asked and its false is what gets
    // remembered.
    stamp.dev = 2;
    kept.keep("/v", "lagging.md", KeptPageReply{stamp, "", json_text_reply("{}")}, 10 * kSecond, [] { return false; });
    EXPECT_FALSE(kept.find("/v", "lagging.md"));
    kept.keep("/v", "lagging.md", KeptPageReply{stamp, "", json_text_reply("{}")}, 10 * kSecond, [] { return true; });
    EXPECT_FALSE(kept.find("/v", "lagging.md")) << "a device is asked once";

    kept.dropped();
    EXPECT_EQ(kept.kept_count(), 0u);
    // Back to the device already accepted, so the refusal below can only come from dropped().
    stamp.dev = 1;
    keep("after.md");
    EXPECT_FALSE(kept.find("/v", "after.md")) << "nothing is kept once let go";
}

}  // namespace
}  // namespace nuvrel::api
