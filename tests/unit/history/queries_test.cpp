/*
 * Checks the read side of page history by building small repositories and comparing each query's
 * answer with what the git command line says about the same repository. The fixture makes five
 * commits on a test clock and keeps their ids newest first in oids, so an index into oids picks a
 * known state of the pages. Tests for missing repositories and odd commit messages build
 * repositories of their own, because the fixture requires five good commits. The JSON test needs
 * no repository and compares the serialized text exactly.
 */
#include "history/queries.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "history/commit.hpp"
#include "history/history_json.hpp"
#include "support/test_clock.hpp"
#include "vault_repo.hpp"

namespace nuvrel::history {
namespace {

using namespace std::chrono_literals;
using nuvrel::testing::TestClock;
using test::VaultRepo;

// The newline is dropped from each item and a final one adds no empty item, so "x\ny\n" gives
// {"x", "y"}. Empty text gives an empty vector, which is how git reports a path with no commits.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Five commits ten seconds apart: a page added, changed, left alone, deleted and added again.
class History : public ::testing::Test {
protected:
    void SetUp() override {
        step(
            [&] {
                vault.write("a.md", "v1\n");
                vault.write("b.md", "b\n");
                vault.write("dir/x.md", "x\n");
            },
            "one");
        step([&] { vault.write("a.md", "v2\n"); }, "two");
        step([&] { vault.write("b.md", "b2\n"); }, "three");
        step([&] { vault.remove("a.md"); }, "four");
        step(
            [&] {
                vault.write("a.md", "v3 \u00e9\n");
                // The length is passed explicitly: two letters and then the byte 0xff, which can't
                // occur in UTF-8. The bad byte sits at index 2, the position UndecodablePage
                // expects in its error texts.
                vault.write("bad.md", std::string("ok\xff", 3));
            },
            "five");
        oids = lines(vault.git_ok("log --format=%H"));
        // A fatal assertion inside step only leaves step, not SetUp, so this count also catches a
        // commit that failed earlier. Later tests index oids up to 4 and rely on it.
        ASSERT_EQ(oids.size(), 5u);
    }
    template <class F>
    void step(F change, const std::string& title) {
        change();
        // The clock moves before the commit, so "one" is stamped 08:00:10 and "five" 08:00:50, the
        // time LogAgreesWithGit expects.
        clock.advance(10s);
        auto id = commit_all(vault.path(), title, clock);
        // Two things are required: no error, and an id inside the optional. A step that changed
        // nothing on disk would not add the commit the tests count on.
        ASSERT_TRUE(id.has_value() && id->has_value());
    }
    // A raw commit is header lines, a blank line, then the message. The first "\n\n" ends the
    // headers, and skipping its two characters leaves the message byte for byte, with none of the
    // newline handling of git log.
    std::string raw_message(const std::string& oid) const {
        const std::string raw = vault.git_ok("cat-file commit " + oid);
        return raw.substr(raw.find("\n\n") + 2);
    }

    VaultRepo vault;
    TestClock clock;
    std::vector<std::string> oids;  // newest first, as git lists them
};

TEST_F(History, LogAgreesWithGit) {
    auto log = git_log(vault.path());
    ASSERT_TRUE(log.has_value()) << log.error().display();
    ASSERT_EQ(log->size(), oids.size());
    // format-local prints in the time zone git runs in, and the Z is plain text in the format, so
    // these stamps match only when git runs in UTC.
    const auto stamps = lines(vault.git_ok("log --date=format-local:%Y-%m-%dT%H:%M:%SZ --format=%cd"));
    for (std::size_t i = 0; i < oids.size(); ++i) {
        EXPECT_EQ((*log)[i].oid, oids[i]);
        EXPECT_EQ((*log)[i].message, raw_message(oids[i]));
        EXPECT_EQ((*log)[i].timestamp, stamps[i]);
    }
    EXPECT_EQ((*log)[0].timestamp, "2027-01-15T08:00:50Z");
    EXPECT_EQ((*log)[0].message, "Update: five \u2014 2027-01-15 08:00:50");
}

TEST_F(History, LogLimits) {
    // A limit of zero gives an empty log here, unlike the per-file log, which still returns one
    // entry. A limit above the history length returns what there is.
    EXPECT_EQ(git_log(vault.path(), 0)->size(), 0u);
    auto two = git_log(vault.path(), 2);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[1].oid, oids[1]);
    EXPECT_EQ(git_log(vault.path(), 500)->size(), 5u);
}

TEST_F(History, FileLogAgreesWithGit) {
    // The deletion counts as a change: a.md is listed for "five", "four", "two" and "one", but not
    // for "three". For missing.md both sides are empty, and the query must succeed rather than
    // fail.
    for (const std::string path : {"a.md", "b.md", "dir/x.md", "missing.md"}) {
        auto log = git_file_log(vault.path(), path);
        ASSERT_TRUE(log.has_value()) << log.error().display();
        std::vector<std::string> got;
        for (const auto& c : *log) got.push_back(c.oid);
        EXPECT_EQ(got, lines(vault.git_ok("log --format=%H -- " + path))) << path;
    }
    // A backslash path must find the same page as its forward slash form, added by the first
    // commit, oids[4].
    auto backslash = git_file_log(vault.path(), "dir\\x.md");
    ASSERT_EQ(backslash->size(), 1u);
    EXPECT_EQ((*backslash)[0].oid, oids[4]);
}

TEST_F(History, FileLogLimitZeroStillGivesTheNewestMatch) {
    auto zero = git_file_log(vault.path(), "b.md", 0);
    ASSERT_EQ(zero->size(), 1u);
    // oids[2] is "three", the last commit to change b.md; the two newer ones touched other pages.
    EXPECT_EQ((*zero)[0].oid, oids[2]);
    EXPECT_EQ(git_file_log(vault.path(), "a.md", 2)->size(), 2u);
}

TEST_F(History, FileAtCommitAgreesWithGitShow) {
    for (const auto& oid : oids) {
        for (const std::string path : {"a.md", "b.md", "dir/x.md"}) {
            auto text = git_file_at_commit(vault.path(), oid, path);
            ASSERT_TRUE(text.has_value()) << text.error().display();
            // cat-file -e reports through its exit code alone whether the object exists. Among
            // these paths only a.md at oids[1], the commit that deleted it, is absent, and that
            // must be a successful empty result, not an error.
            const bool present = vault.run("cat-file -e " + oid + ":" + path).exit_code == 0;
            ASSERT_EQ(text->has_value(), present) << oid << " " << path;
            if (present) {
                EXPECT_EQ(**text, vault.git_ok("show " + oid + ":" + path));
            }
        }
    }
    EXPECT_EQ(git_file_at_commit(vault.path(), oids[0], "dir\\x.md")->value(), "x\n");
    // An empty path, a rooted one or one with a drive letter is answered as "no such page", while
    // a folder that exists in the commit is an error.
    for (const std::string nothing : {"", "/a.md", "\\a.md", "C:\\a.md", "dir"}) {
        auto r = git_file_at_commit(vault.path(), oids[0], nothing);
        if (nothing == "dir") {
            EXPECT_FALSE(r.has_value());  // a folder is no page
        } else {
            ASSERT_TRUE(r.has_value()) << nothing;
            EXPECT_FALSE(r->has_value()) << nothing;
        }
    }
}

TEST_F(History, ShortIdsArePaddedNotPrefixes) {
    // Git's own commands would take these ten digits as an abbreviation. Here the id passes the
    // format check but names no object, hence "git error: " and not "invalid OID".
    auto r = read_file_at_commit(vault.path(), oids[0].substr(0, 10), "a.md");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("git error: ")) << r.error().display();
}

TEST_F(History, BadIdsAreRefused) {
    struct Case {
        std::string oid;
        std::string prefix;
    };
    // The ids fail in different ways: 41 characters is too long, "zz" is not hexadecimal though
    // the length is right, and forty ones are well formed but match no object. Both entry points
    // must report the same prefix for each.
    const std::vector<Case> cases = {
        {oids[0] + "a", "invalid OID '" + oids[0] + "a': "},
        {"zz" + oids[0].substr(2), "invalid OID 'zz" + oids[0].substr(2) + "': "},
        {std::string(40, '1'), "git error: "},
    };
    for (const auto& c : cases) {
        auto file = read_file_at_commit(vault.path(), c.oid, "a.md");
        ASSERT_FALSE(file.has_value()) << c.oid;
        EXPECT_TRUE(file.error().display().starts_with(c.prefix)) << file.error().display();
        auto diff = git_commit_diff(vault.path(), c.oid, "a.md");
        ASSERT_FALSE(diff.has_value()) << c.oid;
        EXPECT_TRUE(diff.error().display().starts_with(c.prefix)) << diff.error().display();
    }
}

TEST_F(History, UndecodablePage) {
    // The same bad byte gives two wordings: reading a page names the path, the diff leaves it out.
    EXPECT_EQ(read_file_at_commit(vault.path(), oids[0], "bad.md").error().display(),
              "UTF-8 decode failed for 'bad.md': invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(git_commit_diff(vault.path(), oids[0], "bad.md").error().display(),
              "UTF-8 decode: invalid utf-8 sequence of 1 bytes from index 2");
}

TEST_F(History, CommitDiffs) {
    struct Case {
        std::size_t commit;  // index into oids (newest first)
        std::string path;
        // The diff carries whole page texts, not a patch. nullopt means the page is absent on that
        // side, which differs from an empty page.
        std::optional<std::string> parent, current;
    };
    const std::vector<Case> cases = {
        {4, "a.md", std::nullopt, "v1\n"},         // first commit: no parent
        {3, "a.md", "v1\n", "v2\n"},               // changed
        {2, "a.md", "v2\n", "v2\n"},               // untouched by that commit
        {1, "a.md", "v2\n", std::nullopt},         // deleted
        {0, "a.md", std::nullopt, "v3 \u00e9\n"},  // added again
        {0, "nowhere.md", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = git_commit_diff(vault.path(), oids[c.commit], c.path);
        ASSERT_TRUE(d.has_value()) << d.error().display();
        EXPECT_EQ(d->oid, oids[c.commit]);
        EXPECT_EQ(d->message, raw_message(oids[c.commit]));
        EXPECT_EQ(d->parent_content, c.parent) << c.commit << " " << c.path;
        EXPECT_EQ(d->current_content, c.current) << c.commit << " " << c.path;
    }
    // The id is echoed as given, padding and all.
    std::string upper = oids[0];
    // toupper is undefined for negative values other than EOF, so the char goes through unsigned
    // char first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(git_commit_diff(vault.path(), upper, "a.md")->oid, upper);
}

// A repository without commits is an error, not an empty log. The last check makes sure that
// querying a plain folder does not create a repository in it.
TEST(HistoryQueries, EmptyOrMissingRepository) {
    VaultRepo empty;
    EXPECT_TRUE(git_log(empty.path()).error().display().starts_with("git error: "));
    EXPECT_TRUE(git_file_log(empty.path(), "a.md").error().display().starts_with("git error: "));
    VaultRepo none(/*init=*/false);
    EXPECT_TRUE(git_log(none.path()).error().display().starts_with("git error: "));
    EXPECT_FALSE(std::filesystem::exists(none.path() / ".git"));
}

TEST(HistoryQueries, MessagesThatAreNotUtf8) {
    VaultRepo v;
    v.write("a.md", "a");
    v.git_ok("add a.md");
    // The id goes into a header line of the raw commit, so the newline git prints after it must be
    // trimmed off.
    const std::string tree = VaultRepo::trim(v.git_ok("write-tree"));
    // Written as a raw object: git's own commit tools would re-encode the message.
    v.write("raw.txt", "tree " + tree + "\nauthor a <a@a> 1700000000 +0000\ncommitter a <a@a> 1700000000 +0000\n\n" +
                           std::string("bad \xff message\n", 14));
    const std::string commit = VaultRepo::trim(v.git_ok("hash-object -t commit -w raw.txt"));
    // Points the still unborn branch at the handmade commit, so that the log has something to
    // start from.
    v.git_ok("update-ref HEAD " + commit);
    auto log = git_log(v.path());
    ASSERT_TRUE(log.has_value()) << log.error().display();
    // The two queries treat such a message differently: the log gives an empty string, while the
    // diff keeps the text and puts U+FFFD in place of the one bad byte.
    EXPECT_EQ((*log)[0].message, "");
    EXPECT_EQ(git_commit_diff(v.path(), commit, "a.md")->message, "bad \uFFFD message\n");
}

// Comparing dumped text pins the member order. A default nlohmann::json object sorts its keys,
// which would put message before oid and current_content before parent_content.
TEST(HistoryJson, MemberOrderAndNulls) {
    const CommitInfo info{"0123456789abcdef0123456789abcdef01234567", "Update: x \u2014 2025-03-04 05:06:07",
                          "2025-03-04T05:06:07Z"};
    EXPECT_EQ(to_json(std::vector<CommitInfo>{info}).dump(),
              "[{\"oid\":\"0123456789abcdef0123456789abcdef01234567\","
              "\"message\":\"Update: x \u2014 2025-03-04 05:06:07\",\"timestamp\":\"2025-03-04T05:06:07Z\"}]");
    EXPECT_EQ(to_json(std::vector<CommitInfo>{}).dump(), "[]");
    // The absent parent text must appear as an explicit null, not as a left-out member.
    const CommitDiff diff{"abc", "m\n", "2025-03-04T05:06:07Z", std::nullopt, "now"};
    EXPECT_EQ(to_json(diff).dump(),
              "{\"oid\":\"abc\",\"message\":\"m\\n\",\"timestamp\":\"2025-03-04T05:06:07Z\","
              "\"parent_content\":null,\"current_content\":\"now\"}");
    EXPECT_EQ(to_json(std::optional<std::string>{}).dump(), "null");
    EXPECT_EQ(to_json(std::optional<std::string>{"id"}).dump(), "\"id\"");
}

}  // namespace
}  // namespace nuvrel::history
