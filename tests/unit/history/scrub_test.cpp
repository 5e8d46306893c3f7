/*
 * Builds small repositories with a known leak, runs the history scrub on them and checks the
 * ScrubResult against what git itself then reports. The Scrub fixture holds a repository, a clock
 * moved by hand and a GitState; version() lays down history commit by commit and scrub() works on
 * it. Old ids and time stamps must be read before scrub(), because a rewrite replaces commits and
 * removes their objects. ScrubRefusal runs the same fixture over a table of histories that must
 * stay untouched. The last two tests stand apart and cover the limits on values and the copying of
 * a repository.
 */
#include "history/scrub.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "history/commit.hpp"
#include "history/repo_folder.hpp"
#include "support/test_clock.hpp"
#include "vault_repo.hpp"

namespace nuvrel::history {
namespace {

using namespace std::chrono_literals;
using nuvrel::testing::TestClock;
using test::VaultRepo;

// Two folders down, so a new blob also means new trees for both folders and the root.
constexpr const char* kPage = "notes/deep/p.md";
constexpr const char* kLeak = "Walrus-Quartz-7781";

ScrubResult rewrote(std::size_t commits, std::size_t remaining) {
    return ScrubResult{ScrubResult::Kind::Rewrote, commits, remaining, {}};
}
ScrubResult left(std::string_view reason) {
    return ScrubResult{ScrubResult::Kind::LeftInHistory, 0, 0, std::string(reason)};
}

class Scrub : public ::testing::Test {
protected:
    // One committed version of the page, a minute after the previous one.
    void version(const std::string& text, const std::string& title = "Page") {
        vault.write(kPage, text);
        clock.advance(60s);
        auto id = commit_all(vault.path(), title, clock);
        // An unchanged work tree counts as a failure, so consecutive versions must differ in some
        // file. The assertion leaves only this helper; the calling test runs on.
        ASSERT_TRUE(id.has_value() && id->has_value()) << (id ? "no change" : id.error().display());
    }
    std::expected<ScrubResult, GitError> scrub(std::vector<std::string> texts = {kLeak},
                                               const std::string& path = kPage) {
        std::vector<base::SecretString> values;
        for (const auto& t : texts) values.emplace_back(t);
        return git_scrub_page_history(vault.path(), path, values, state);
    }
    std::string show(const std::string& rev) const { return vault.git_ok("show " + rev + ":" + kPage); }
    // Looks the object up by id whether or not a reference reaches it, so false means it is really
    // gone from the store.
    bool has_object(const std::string& id) const { return vault.run("cat-file -e " + id).exit_code == 0; }
    // The log covers what references reach, messages included; the second search reads every
    // stored object, loose or packed, and so finds leftovers no reference leads to.
    bool anything_holds(const std::string& text) const {
        return vault.run("log -p --all").out.find(text) != std::string::npos ||
               vault.run("cat-file --batch-all-objects --batch").out.find(text) != std::string::npos;
    }
    // Authors, committers and their times of the whole history.
    std::string stamps() const { return vault.git_ok("log --format='%an %ae %at %cn %ce %ct'"); }

    // The order matters: state is given the clock's address, so the clock must be built before it
    // and destroyed after it.
    VaultRepo vault;
    TestClock clock;
    GitState state{GitStateOptions{&clock, /*start_worker=*/false}};
};

TEST_F(Scrub, ShortValuesAreCleanWithoutOpeningARepository) {
    VaultRepo none(/*init=*/false);
    // The second value is seven characters but 14 bytes in UTF-8, so a minimum of 8 to 14 counted
    // in bytes would let it through.
    std::vector<base::SecretString> values{base::SecretString("1234567"),
                                           base::SecretString("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")};
    auto r = git_scrub_page_history(none.path(), kPage, values, state);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, ScrubResult{});
}

TEST_F(Scrub, ThreeLeakyVersionsBelowAFixedHeadAreRewrittenAndTheirObjectsGo) {
    vault.write("other.md", "other page\n");
    version("clean start\n");
    const std::string base = vault.head();
    for (int i = 1; i <= 3; ++i)
        version("note " + std::to_string(i) + " " + kLeak + "\n", std::string("Page ") + kLeak);
    version("fixed\n");
    const std::string old_head = vault.head();
    const std::string leaky = vault.trim(vault.git_ok("rev-parse HEAD~1"));
    const std::string leaky_blob = vault.trim(vault.git_ok(std::string("rev-parse HEAD~1:") + kPage));
    const std::string before = stamps();

    auto r = scrub();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Three leaky versions plus the fixed one above them: its text was fine, but its parent's id
    // changed, so it needs a new commit too.
    EXPECT_EQ(*r, rewrote(4, 0));
    EXPECT_NE(vault.head(), old_head);
    EXPECT_EQ(vault.trim(vault.git_ok("rev-parse HEAD~4")), base);  // versions below the run keep their ids
    EXPECT_EQ(show("HEAD"), "fixed\n");
    EXPECT_EQ(show("HEAD~1"), "note 3 [moved into a secret]\n");
    // The time in the title stays that of the fourth version, four advances of a minute after
    // 08:00:00.
    EXPECT_EQ(vault.git_ok("log -1 --format=%s HEAD~1"),
              "Update: Page [moved into a secret] \u2014 2027-01-15 08:04:00\n");
    EXPECT_EQ(stamps(), before);
    EXPECT_FALSE(has_object(old_head));
    EXPECT_FALSE(has_object(leaky));
    EXPECT_FALSE(has_object(leaky_blob));
    EXPECT_FALSE(anything_holds(kLeak));
    EXPECT_FALSE(std::filesystem::exists(vault.path() / ".git.old"));
    EXPECT_EQ(vault.git_ok("status --porcelain"), "");  // the index follows the new HEAD
    vault.expect_fsck_clean();
}

TEST_F(Scrub, ValueOnlyInHeadIsReplacedThereAndTheNextCommitTakesThePage) {
    version("clean\n");
    version(std::string("leaked ") + kLeak + "\n");
    // Without this the page on disk would still hold the value and the scrub would refuse, as in
    // PageStillHoldsTheValue.
    vault.write(kPage, "moved away\n");  // fixed on disk, not committed yet
    auto r = scrub();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Only HEAD is rewritten, with the marker in place of the value; the newer text on disk is
    // left for the next commit.
    EXPECT_EQ(*r, rewrote(1, 0));
    EXPECT_EQ(show("HEAD"), "leaked [moved into a secret]\n");
    ASSERT_TRUE(commit_all(vault.path(), "after", clock).value().has_value());
    EXPECT_EQ(show("HEAD"), "moved away\n");
    EXPECT_FALSE(anything_holds(kLeak));
    vault.expect_fsck_clean();
}

TEST_F(Scrub, RunReachingTheRootLeavesTheOldestWithoutParent) {
    version(std::string("from the start ") + kLeak + "\n");
    version("fixed\n");
    auto r = scrub();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, rewrote(2, 0));
    EXPECT_EQ(vault.commit_count(), 2);
    // %P prints the parent ids, so an empty line means the rewritten oldest commit is still a
    // root.
    EXPECT_EQ(vault.git_ok("log -1 --format=%P HEAD~1"), "\n");
    EXPECT_EQ(show("HEAD~1"), "from the start [moved into a secret]\n");
    vault.expect_fsck_clean();
}

TEST_F(Scrub, PackedObjectsAreRepackedAwayTogetherWithTheCommitGraph) {
    version("clean\n");
    version(std::string("one ") + kLeak + "\n");
    version(std::string("two ") + kLeak + "\n");
    version("fixed\n");
    vault.git_ok("gc -q");
    // Makes sure gc left a commit graph at all, since that file also records commits and would
    // otherwise go untested.
    ASSERT_TRUE(std::filesystem::exists(vault.path() / ".git/objects/info/commit-graph"));
    // HEAD~3 is the clean version under the run. A reference there does not block the scrub, and
    // its commit must survive the repacking.
    vault.git_ok("tag below HEAD~3");
    auto r = scrub();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, rewrote(3, 0));
    EXPECT_FALSE(anything_holds(kLeak));
    EXPECT_EQ(vault.git_ok("cat-file -t below"), "commit\n");
    vault.expect_fsck_clean();
}

TEST_F(Scrub, SameTextAtAnotherPathStaysAndIsCounted) {
    version("clean\n");
    const std::string leaky = std::string("copied ") + kLeak + "\n";
    // Identical bytes give one blob id, so both paths share a single object in the version
    // committed next.
    vault.write("copy.md", leaky);
    version(leaky);
    version("fixed\n");
    auto r = scrub();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The blob is still reached through copy.md: the reply must not claim it went.
    EXPECT_EQ(*r, rewrote(2, 1));
    EXPECT_EQ(vault.git_ok("show HEAD:copy.md"), leaky);
    vault.expect_fsck_clean();
}

TEST_F(Scrub, MessagesLoseTheValueToo) {
    version("clean\n");
    version(std::string("x ") + kLeak + "\n", std::string("Title ") + kLeak + " and " + kLeak);
    version("fixed\n");
    ASSERT_TRUE(scrub().has_value());
    EXPECT_EQ(vault.git_ok("log -1 --format=%s HEAD~1"),
              "Update: Title [moved into a secret] and [moved into a secret] \u2014 2027-01-15 08:02:00\n");
}

TEST_F(Scrub, HistoryWithoutTheValueIsCleanUpToThirtyVersions) {
    for (int i = 0; i < 30; ++i) version("v" + std::to_string(i) + "\n");
    auto r = scrub();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, ScrubResult{});
    // With 31 versions the limit is passed, and the answer turns from clean to left in history
    // although the value occurs in none of them.
    version("v30\n");
    r = scrub();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, left("the value is in more than 30 recent versions"));
}

// Each case builds a history in which nothing may be rewritten; the branch stays and nothing
// is left aside.
class ScrubRefusal;
// Declared ahead of the fixture because each needs the other: the builders take a ScrubRefusal,
// which is itself parameterized by this type. A plain function pointer means the builders cannot
// capture anything.
struct RefusalCase {
    const char* name;
    void (*build)(ScrubRefusal&);
    std::string_view reason;
};

// Found by GoogleTest through the namespace; without it a failing case would be printed as raw
// bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

// Makes the protected members public, since the builders in the table are lambdas outside the
// class.
class ScrubRefusal : public Scrub, public ::testing::WithParamInterface<RefusalCase> {
public:
    using Scrub::clock;
    using Scrub::vault;
    using Scrub::version;
};

const std::string kLeaky = std::string("leaked ") + kLeak + "\n";

const RefusalCase kRefusals[] = {
    {"OlderThanADay",
     [](ScrubRefusal& t) {
         t.version(kLeaky);
         // With the minute that version() adds, the leaky commit is 86,460 seconds old when the
         // scrub runs, just over a day.
         t.clock.advance(86'400s);
         t.version("fixed\n");
     },
     kOlderThanADay},
    {"AlsoBeyondTheRun",
     [](ScrubRefusal& t) {
         t.version(kLeaky);
         for (int i = 0; i < 6; ++i) t.version("clean " + std::to_string(i) + "\n");
         // The number after the text keeps the three versions different; equal ones would leave
         // nothing to commit and fail version().
         for (int i = 0; i < 3; ++i) t.version(kLeaky + std::to_string(i));
         t.version("fixed\n");
     },
     kBeyondTheRun},
    {"ThirtyOneVersionsDownToTheValue",
     [](ScrubRefusal& t) {
         // The leak is the 31st version counted from HEAD, one further down than the limit of 30.
         t.version(kLeaky);
         for (int i = 0; i < 30; ++i) t.version("clean " + std::to_string(i) + "\n");
     },
     "the value is in more than 30 recent versions"},
    {"DetachedHead",
     [](ScrubRefusal& t) {
         t.version(kLeaky);
         t.version("fixed\n");
         // HEAD stays on the same commit as the branch, so the missing branch is the only thing
         // that differs from a history that could be scrubbed.
         t.vault.git_ok("checkout -q --detach");
     },
     kNotOnBranch},
    {"MergeAboveTheRun",
     [](ScrubRefusal& t) {
         t.version(kLeaky);
         t.version("fixed\n");
         // The side branch starts at the leaky version and stays there as another reference to it,
         // yet the merge is the expected reason, so this case also fixes which of the two is
         // reported.
         t.vault.git_ok("checkout -q -b side HEAD~1");
         t.vault.write("side.md", "side\n");
         t.vault.git_ok("add side.md");
         t.vault.git_ok("commit -q -m side");
         t.vault.git_ok("checkout -q -");
         t.vault.git_ok("merge -q --no-ff -m merged side");
         t.version("fixed again\n");
     },
     kMergeInTheWay},
    {"BranchOnALeakyVersion",
     [](ScrubRefusal& t) {
         t.version(kLeaky);
         t.version("fixed\n");
         t.vault.git_ok("branch keep HEAD~1");
     },
     kOtherReference},
    {"AnnotatedTagAboveTheRun",
     [](ScrubRefusal& t) {
         t.version(kLeaky);
         t.version("fixed\n");
         // The reference names a tag object, not a commit, so it must be followed to HEAD, whose
         // id a rewrite would change.
         t.vault.git_ok("tag -a -m release v1 HEAD");
     },
     kOtherReference},
    {"LogOfAnotherBranch",
     [](ScrubRefusal& t) {
         t.version("clean\n");
         t.version(kLeaky);
         t.vault.git_ok("branch moved HEAD");
         t.version("fixed\n");
         // The branch now points at the clean version, which alone would be no obstacle, but its
         // reflog still names the leaky commit.
         t.vault.git_ok("branch -f moved HEAD~2");
     },
     kOtherReference},
    {"PageStillHoldsTheValue",
     [](ScrubRefusal& t) {
         t.version("clean\n");
         t.version(kLeaky);
     },
     kStillInPage},
};

TEST_P(ScrubRefusal, ChangesNothingAndSaysWhy) {
    GetParam().build(*this);
    // Compared apart from the references because for-each-ref does not list HEAD, which matters
    // when it is detached.
    const std::string head = vault.git_ok("rev-parse HEAD");
    const std::string refs = vault.git_ok("for-each-ref");
    auto r = scrub();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, left(GetParam().reason));
    EXPECT_EQ(vault.git_ok("rev-parse HEAD"), head);
    EXPECT_EQ(vault.git_ok("for-each-ref"), refs);
    EXPECT_FALSE(std::filesystem::exists(vault.path() / ".git.old"));
    EXPECT_TRUE(vault.run("log --all -p").out.find(kLeak) != std::string::npos);
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, ScrubRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScrubValues, AtMostSixtyFourTextsOfFourKibibytes) {
    std::vector<base::SecretString> ok(64, base::SecretString(std::string(4096, 'x')));
    EXPECT_EQ(check_scrub_values(ok), std::nullopt);
    auto many = ok;
    many.emplace_back("another value");
    EXPECT_EQ(check_scrub_values(many), "at most 64 values are accepted, got 65");
    std::vector<base::SecretString> big{base::SecretString("fine value"), base::SecretString(std::string(4097, 'x'))};
    // Positions count from zero: the value that is one byte too long is the second in the list.
    EXPECT_EQ(check_scrub_values(big), "value 1 is longer than 4096 bytes");
}

TEST(RepositoryCopy, ObjectsAreLinkedEverythingElseCopied) {
    VaultRepo v;
    TestClock clock;
    v.write("a.md", "a\n");
    ASSERT_TRUE(commit_all(v.path(), "a", clock).has_value());
    const auto from = v.path() / ".git";
    const auto to = v.path() / ".git.old";
    ASSERT_TRUE(detail::copy_repository(from, to).has_value());
    const std::string blob = v.trim(v.git_ok("rev-parse HEAD:a.md"));
    struct stat st {};
    // A loose object lies in a folder named by the first two hex digits of its id, under a file
    // named by the rest.
    ASSERT_EQ(::stat((to / "objects" / blob.substr(0, 2) / blob.substr(2)).c_str(), &st), 0);
    // Two links mean both repositories share one file on disk; HEAD below has a single link, so
    // changing it in one leaves the other alone.
    EXPECT_EQ(st.st_nlink, 2u);
    ASSERT_EQ(::stat((to / "HEAD").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    // Run against the copy alone, to show that it is a complete repository in its own right.
    auto fsck =
        testing::run_command("git --git-dir=" + testing::shell_quote(to.string()) + " fsck --full --strict 2>&1");
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out;
}

}  // namespace
}  // namespace nuvrel::history
