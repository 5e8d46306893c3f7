// Consolidation: the domain of a site value, the block scan and the grouping of the plan, the
// strict reading of a plan handed back, and the run's rule of which sources it may delete.
#include "utilities/consolidation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "pages/page_ops.hpp"
#include "pages/secret.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "unit/utilities/vault_pages.hpp"

using namespace nuvrel::utilities;
using nuvrel::base::UtcDateTime;
using nuvrel::testing::PageSpec;
using nuvrel::testing::slurp;
using nuvrel::testing::spit;
namespace fs = std::filesystem;

namespace {

// Stores a call as one string, the event name, a blank and the payload, so a test can compare a
// whole event at once. The views are copied because they need not outlive the call.
struct NoEvents : nuvrel::base::EventSink {
    std::vector<std::string> seen;
    void emit(std::string_view event, std::string_view payload) override {
        seen.push_back(std::string(event) + " " + std::string(payload));
    }
};

// Runs `between` once, at the first time stamp a run takes: after its sources were read, before
// any of them is deleted.
class HookClock final : public nuvrel::base::Clock {
public:
    explicit HookClock(std::function<void()> between) : between_(std::move(between)) {}
    std::chrono::system_clock::time_point now() const override {
        // std::exchange empties the member before the callback starts, so later time stamps, or a
        // callback that asks for the time itself, do not run it a second time.
        if (between_) std::exchange(between_, nullptr)();
        // A constant wall time, 2027-01-15 08:00 UTC, keeps the stamps of a run independent of the
        // day the test is run.
        return std::chrono::system_clock::time_point{std::chrono::seconds{1'800'000'000}};
    }
    std::chrono::steady_clock::time_point steady_now() const override { return {}; }

private:
    // Mutable because now() is const in the interface, yet it has to use up the callback.
    mutable std::function<void()> between_;
};

// GoogleTest builds a new fixture for each test, so no vault, key or event log carries over.
// Within one test they are shared: pages written through page() open under the same key_, and
// events_ keeps growing over several runs.
class ConsolidationTest : public ::testing::Test {
protected:
    void page(PageSpec p) { nuvrel::testing::write_page(vault_.path(), p, key_); }
    // With no folders given, pages of all folders are planned. A failed build throws, which ends
    // the test as failed instead of reading a value that is not there.
    ConsolidatePlan plan(const std::vector<std::string>& folders = {}) {
        auto r = build_consolidate_plan(vault_.path(), key_, folders);
        if (!r) throw std::runtime_error(r.error().to_string());
        return *r;
    }
    // Hands the outcome back unopened, because tests need both r.result, which may be an error,
    // and r.changes. Without a clock the system clock is used.
    ConsolidateRun run(const ConsolidatePlan& p, ConsolidateOptions o = {},
                       const nuvrel::base::Clock* clock = nullptr) {
        return execute_consolidation(vault_.path(), key_, p, o, events_, clock ? *clock : nuvrel::base::system_clock());
    }
    // The page's body as the interface shows it.
    std::string opened(const std::string& path) {
        auto p = nuvrel::pages::load_page(vault_.path(), path);
        if (!p) throw std::runtime_error(p.error().to_string());
        auto o = nuvrel::pages::open_page_for_reply(*p, key_);
        if (!o) throw std::runtime_error(o.error().to_string());
        return o->content;
    }
    // An empty string stands for no such page, so callers check it before they open the path.
    std::string domain_page_path(const std::string& folder, const std::string& domain) {
        auto p = find_domain_page(vault_.path(), folder, domain);
        return p ? p->path : std::string();
    }
    // Follows symbolic links, so a link whose target is gone counts as absent. A test about the
    // link itself has to ask symlink_status.
    bool exists(const std::string& rel) { return fs::exists(vault_ / rel); }

    nuvrel::testing::TempDir vault_{"nuvrel-consolidate"};
    nuvrel::base::SecretBytes key_ = nuvrel::testing::test_key();
    NoEvents events_;
};

// Builds a plan entry by hand for a page the plan builder never saw. The fields are positional:
// path second, domain fourth; the other three are fillers.
ConsolidateEntry entry(std::string path, std::string domain) {
    return {"t", std::move(path), "l", std::move(domain), "x"};
}

// Ends with a line break so that blocks can be joined and the next opener still starts its own
// line. An empty site leaves "url: " without a value, which files the block under "other".
std::string block(std::string_view label, std::string_view site, std::string_view value) {
    return ":::secret[" + std::string(label) + "]\nurl: " + std::string(site) + "\npassword: " + std::string(value) +
           "\n:::\n";
}

}  // namespace

TEST(ConsolidateDomain, SiteValues) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"HTTPS://Www.Example.com:8443/login", "www.example.com"},
        {"example.com:8080/x", "example.com"},
        {"http://intranet", "intranet"},
        {"ftp://files.example.com/x", "ftp"},
        {"/login", "other"},
        {"https://", "other"},
        {"  HTTPS://GitHub.com:443/x  ", "github.com"},
        {"http://https://a.b", "https"},
        {"other", "other"},
        {"\u00C9COLE.fr", "\u00E9cole.fr"},
    };
    for (const auto& [site, want] : cases) EXPECT_EQ(consolidate_domain(site), want) << site;
}

// The body has seven lines that look like openers and six entries, since the one without a closing
// bracket starts no block.
TEST(ConsolidateScan, BlocksAndSiteFields) {
    nuvrel::pages::Page page;
    page.meta.title = "T";
    page.path = "p.md";
    // The half second has to survive into the entry, where it shows as ".500" after the seconds.
    page.meta.updated_at = UtcDateTime::from_unix(1'700'000'000, 500'000'000);
    const std::string body =
        ":::secret[a\\]b]\nURL : https://one.example/x\nsite: two.example\n:::\n"  // first site field wins
        ":::secret[c]\nurl:https://no-blank.example\n:::\n"                        // no ": ", no site
        ":::secret[d]\nurl: \nWebsite: three.example\n:::\n"                       // an empty value does not count
        ":::secret[no close\n"                                                     // not an opener
        ":::secret[e]\nurl: four.example\n"                                        // finished by the next opener
        ":::secret[f]\n```\n:::\nurl: hidden.example\n```\nsite: five.example\n"   // fenced lines skipped
        ":::\n"
        ":::secret[g]\ndomain: six.example";  // open at the end, still an entry
    const auto got = consolidate_entries_of(page, body);
    std::vector<std::string> seen;
    // Label and domain are joined so that one comparison covers the values, their number and their
    // order. The escaped bracket in a\]b comes back as a plain one.
    for (const auto& e : got) seen.push_back(e.label + "=" + e.domain);
    EXPECT_EQ(seen, (std::vector<std::string>{"a]b=one.example", "c=other", "d=three.example", "e=four.example",
                                              "f=five.example", "g=six.example"}));
    // The comparison above does not stop the test when it fails, so this guards the access to
    // got[0].
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].updated_at, "2023-11-14T22:13:20.500+00:00");
}

// The filter looks at the folder named in the page, not at its directory, and matches it whole and
// by case: "Credentials" and "credentials/old" both stay out when "credentials" is asked for.
TEST_F(ConsolidationTest, PlanGroupsByDomainOtherLastAndFiltersFoldersExactly) {
    page({"cred/a.md",
          "A",
          block("z1", "https://zeta.org", "plain-value-1") + block("n", "", "plain-value-2"),
          {},
          "credentials"});
    page({"cred/b.md",
          "B",
          block("a1", "alpha.com", "plain-value-3") + block("z2", "ZETA.org/login", "plain-value-4"),
          {},
          "credentials"});
    page({"cred/c.md", "C", "no blocks here\n", {}, "credentials"});
    page({"Cred/d.md", "D", block("q", "alpha.com", "plain-value-5"), {}, "Credentials"});
    page({"cred/old/e.md", "E", block("q", "alpha.com", "plain-value-6"), {}, "credentials/old"});
    // A block sealed under another key keeps its one value line and has no site.
    const auto other_key = nuvrel::testing::test_key();
    nuvrel::testing::write_page(
        vault_.path(), {"cred/f.md", "F", block("s", "alpha.com", "plain-value-7"), {}, "credentials"}, other_key);

    const ConsolidatePlan p = plan({"credentials"});
    // a.md, b.md, c.md and f.md are scanned; c.md counts although it has no block. The five
    // secrets are two from a.md, two from b.md and the sealed one from f.md.
    EXPECT_EQ(p.total_pages_scanned, 4u);
    EXPECT_EQ(p.total_secrets, 5u);
    ASSERT_EQ(p.groups.size(), 3u);
    EXPECT_EQ(p.groups[0].domain, "alpha.com");
    EXPECT_EQ(p.groups[1].domain, "zeta.org");
    // "other" stands last although it sorts before "zeta.org". Its two entries are the block with
    // the empty url and the one sealed under the other key.
    EXPECT_EQ(p.groups[2].domain, "other");
    EXPECT_EQ(p.groups[0].entries.size(), 1u);
    EXPECT_EQ(p.groups[1].entries.size(), 2u);
    EXPECT_EQ(p.groups[2].entries.size(), 2u);

    const std::string text = consolidate_plan_json(p);
    // The plan leaves the process as JSON, so it may carry titles, paths, labels and domains but
    // neither a field name nor a value from inside a block.
    EXPECT_EQ(text.find("password"), std::string::npos);
    EXPECT_EQ(text.find("plain-value"), std::string::npos);
    // What was written must read back equal, because a plan makes this round trip before it is
    // run.
    EXPECT_EQ(read_consolidate_plan(text), p);
    EXPECT_EQ(consolidate_plan_json(plan({"nothing"})), R"({"groups":[],"total_secrets":0,"total_pages_scanned":0})");
}

TEST(ConsolidatePlanReading, FormsAndRefusals) {
    // Objects may also be given as arrays in field order: the plan as groups, secrets and pages, a
    // group as domain and entries, an entry as its five strings.
    const auto arrays = read_consolidate_plan(R"([[["d",[["T","a.md","l","d","x"]]]],1,1])");
    ASSERT_TRUE(arrays) << arrays.error();
    ASSERT_EQ(arrays->groups.size(), 1u);
    EXPECT_EQ(arrays->groups[0].entries[0].page_path, "a.md");

    // A short array, a long array, an absent field, a negative count and an object in place of a
    // list are refused rather than filled in or cut down.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {R"({"groups":[{"domain":"d"}],"total_secrets":0,"total_pages_scanned":0})", "missing field `entries`"},
        {R"({"groups":[],"total_secrets":0})", "missing field `total_pages_scanned`"},
        {R"({"groups":[["d",[["T","a.md","l","d"]]]],"total_secrets":0,"total_pages_scanned":0})", "invalid length 4"},
        {R"({"groups":[["d",[],3]],"total_secrets":0,"total_pages_scanned":0})", "trailing characters"},
        {R"({"groups":[],"total_secrets":-1,"total_pages_scanned":0})", "expected u64"},
        {R"({"groups":{},"total_secrets":0,"total_pages_scanned":0})", "invalid type"},
    };
    for (const auto& [text, want] : refused) {
        const auto r = read_consolidate_plan(text);
        ASSERT_FALSE(r) << text;
        // A fragment is searched for, so the message may say more, such as where the error is.
        EXPECT_NE(r.error().find(want), std::string::npos) << r.error();
    }

    // Makes one group of n entries, mixing the object form outside with the array form inside. The
    // totals stay 0 on purpose: the reader accepts counts that do not match the entries.
    auto big = [](std::size_t n) {
        std::string s = R"({"groups":[{"domain":"d","entries":[)";
        for (std::size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"(["T","a.md","l","d","x"])";
        return s + R"(]}],"total_secrets":0,"total_pages_scanned":0})";
    };
    // The limit is inclusive: 10000 entries pass and 10001 are refused.
    EXPECT_TRUE(read_consolidate_plan(big(kMaxConsolidateEntries)));
    const auto over = read_consolidate_plan(big(kMaxConsolidateEntries + 1));
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().find("at most 10000 entries"), std::string::npos) << over.error();
}

TEST(ConsolidateOtherContent, Lines) {
    // This answer decides whether a merged source may be deleted. Blank lines, block lines, an
    // "Imported from" line and a "fav:" line are not content of their own, and an unclosed block
    // takes in all that follows. A lone ":::", a rule or a fence line does count, so a doubtful
    // page is kept.
    const std::pair<std::string_view, bool> cases[] = {
        {"", false},
        {"\n  \n:::secret[a]\nanything: at all\nline\n:::\n\n", false},
        {"Imported from LastPass\r\nfav: 1\n:::secret[a]\n:::\n", false},
        {":::secret[unclosed\nstill inside\n", false},
        {":::secret[a]\n:::\nnote\n", true},
        {":::\n", true},
        {"---\ntitle: x\n---\n", true},
        {"```\n", true},
        {"ab\n", true},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(page_has_other_content(text), want) << text;
}

TEST_F(ConsolidationTest, RunMergesDeletesOnlyMergedSourcesAndRemovesEmptiedFolders) {
    page({"src/a.md",
          "Work",
          block("w", "https://GitHub.com:443/x", "gh-1") + block("w2", "github.com", "gh-2"),
          {},
          "src"});
    // The import line is no content of its own, so this page may go, while "Keep me." in the next
    // one holds that page back although its text is copied too.
    page({"src/b.md", "Home", "Imported from X\n" + block("h", "github.com", "gh-3"), {}, "src"});
    page({"src/c.md", "Noted", "Keep me.\n" + block("n", "github.com", "gh-4"), {}, "src"});
    page({"only/d.md", "Solo", block("s", "solo.example", "so-1"), {}, "only"});
    spit(vault_ / "src/loose.md", block("x", "github.com", "loose-1"));  // no front matter: not a page
    const std::string noted_before = slurp(vault_ / "src/c.md");

    ConsolidatePlan p = plan({"src", "only"});
    // Groups are sorted, so index 0 is github.com. The same absent page is added twice to show how
    // the count treats a repeated entry.
    p.groups[0].entries.push_back(entry("src/missing.md", "github.com"));
    p.groups[0].entries.push_back(entry("src/missing.md", "github.com"));
    ConsolidateOptions o;
    o.source_folders = {"src", "only"};
    const auto r = run(p, o);
    ASSERT_TRUE(r.result) << r.result.error().to_string();
    // Two blocks of one page count twice; a second entry of a missing page counts too.
    EXPECT_EQ(consolidate_result_json(*r.result),
              R"({"pages_created":2,"pages_merged":0,"secrets_moved":6,"source_pages_deleted":3,)"
              R"("source_folders_deleted":["only"],"folders_created":["credentials"]})");
    EXPECT_FALSE(exists("src/a.md"));
    EXPECT_FALSE(exists("src/b.md"));
    EXPECT_EQ(slurp(vault_ / "src/c.md"), noted_before);
    // c.md and this file still lie in src, so only the emptied "only" folder is removed.
    EXPECT_TRUE(exists("src/loose.md"));
    EXPECT_FALSE(exists("only"));
    EXPECT_EQ(r.changes.deleted_paths.size(), 3u);

    const std::string gh = domain_page_path("credentials", "github.com");
    ASSERT_FALSE(gh.empty());
    const std::string body = opened(gh);
    EXPECT_TRUE(body.starts_with("Credentials for **github.com**.\n\n### From: "));
    for (std::string_view v : {"gh-1", "gh-2", "gh-3", "gh-4", "Keep me."})
        EXPECT_NE(body.find(v), std::string::npos) << v;
    // First and last find agree, so the page with two blocks was copied once, not once for each
    // entry.
    EXPECT_EQ(body.find("### From: Work"), body.rfind("### From: Work"));
    // The copy on disk must be sealed; the clear value shows up only through opened().
    EXPECT_EQ(slurp(vault_ / gh).find("gh-1"), std::string::npos);
    // One event for each of the two domains and a closing one named "Done".
    EXPECT_EQ(events_.seen.size(), 3u);
    EXPECT_EQ(
        events_.seen.back(),
        R"(consolidate-progress {"current":2,"total":2,"current_domain":"Done","pages_created":2,"secrets_moved":6})");
}

TEST_F(ConsolidationTest, SourceChangedOrAppearingDuringTheRunIsKept) {
    page({"src/a.md", "Edited", block("a", "site.example", "old-value"), {}, "src"});
    ConsolidatePlan p = plan({"src"});
    // Named in the plan but not on disk yet, so the run cannot have copied it when it later turns
    // up.
    p.groups[0].entries.push_back(entry("src/late.md", "site.example"));
    const std::string late_text = slurp(vault_ / "src/a.md");
    // Runs in the gap between reading the sources and deleting them. A run that deleted by path
    // alone would lose new-value and the late page, neither of which was copied.
    HookClock clock([&] {
        // After the copy: the source is edited, and a page the plan named turns up.
        spit(vault_ / "src/a.md", late_text + "\n" + block("b", "site.example", "new-value"));
        spit(vault_ / "src/late.md", late_text);
    });
    const auto r = run(p, {}, &clock);
    ASSERT_TRUE(r.result) << r.result.error().to_string();
    EXPECT_TRUE(exists("src/a.md"));
    EXPECT_TRUE(exists("src/late.md"));
    EXPECT_TRUE(r.changes.deleted_paths.empty());
    // Only the block read at the start counts; the late page adds nothing.
    EXPECT_EQ(r.result->secrets_moved, 1u);
}

// The title "EXAMPLE.COM" matches the domain regardless of case, so x.md is both target and
// source. It must not be copied into itself or deleted.
TEST_F(ConsolidationTest, DomainPageAmongItsSourcesStandsOnceAndStays) {
    page({"credentials/x.md", "EXAMPLE.COM", block("own", "example.com", "own-1"), {}, "credentials"});
    page({"src/b.md", "Other", block("b", "example.com", "b-1"), {}, "src"});
    // Its title matches exactly, but it lies one folder further down, so it must not be picked as
    // the domain page.
    page({"credentials/deeper/y.md", "example.com", "not found: below the folder\n", {}, "credentials/deeper"});
    const ConsolidatePlan p = plan();
    ASSERT_EQ(p.groups.size(), 1u);
    const auto r = run(p);
    ASSERT_TRUE(r.result) << r.result.error().to_string();
    EXPECT_EQ(r.result->pages_merged, 1u);
    EXPECT_EQ(r.result->pages_created, 0u);
    // Just b.md's block moved; the one already in the domain page is not counted.
    EXPECT_EQ(r.result->secrets_moved, 1u);
    EXPECT_TRUE(exists("credentials/x.md"));
    EXPECT_FALSE(exists("src/b.md"));
    const std::string body = opened("credentials/x.md");
    EXPECT_EQ(body.find("own-1"), body.rfind("own-1"));
    EXPECT_EQ(body.find("### From: EXAMPLE.COM"), std::string::npos);
    EXPECT_NE(body.find("\n\n---\n\n### From: Other\n\n:::secret[b]"), std::string::npos) << body;

    // The domain page as the group's only source: nothing is written.
    const std::string before = slurp(vault_ / "credentials/x.md");
    // Planning this folder alone leaves a group whose single source page is its own target.
    const auto again = run(plan({"credentials"}));
    ASSERT_TRUE(again.result);
    EXPECT_EQ(again.result->pages_merged + again.result->pages_created + again.result->secrets_moved, 0u);
    EXPECT_EQ(slurp(vault_ / "credentials/x.md"), before);
    EXPECT_FALSE(again.changes.any());
}

TEST_F(ConsolidationTest, WholeBodyDomainPageIsSealedWholeAgain) {
    // Seals the body as one value instead of block by block, and the file is put together by hand
    // to hold exactly that form.
    auto sealed = nuvrel::pages::encrypt_full_body("Old notes.\n", key_);
    ASSERT_TRUE(sealed);
    nuvrel::pages::PageMeta meta;
    meta.id = "m";
    meta.title = "mail.example.org";
    meta.folder = "credentials";
    meta.encrypted = true;
    spit(vault_ / "credentials/m.md", *nuvrel::pages::render_page_text(meta, *sealed));
    page({"src/n.md", "Mail notes", block("m", "mail.example.org", "mail-1"), {}, "src"});
    const auto r = run(plan({"src"}));
    ASSERT_TRUE(r.result) << r.result.error().to_string();
    auto stored = nuvrel::pages::load_page(vault_.path(), "credentials/m.md");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->meta.encrypted);
    // load_page alone does not open the body, so this sees the stored form: still one sealed
    // value, not clear notes with sealed blocks below.
    EXPECT_TRUE(nuvrel::pages::is_encrypted_value(stored->content)) << stored->content;
    // The line break after "Old notes." gives way to the separator, and the merged body ends
    // without one.
    EXPECT_EQ(
        opened("credentials/m.md"),
        "Old notes.\n\n---\n\n### From: Mail notes\n\n:::secret[m]\nurl: mail.example.org\npassword: mail-1\n:::");
    EXPECT_FALSE(exists("src/n.md"));
    ASSERT_EQ(r.changes.written.size(), 1u);
    // The change record of a page sealed as a whole carries no content, so the clear body does not
    // leave the run this way.
    EXPECT_TRUE(r.changes.written[0].content.empty());
}

TEST_F(ConsolidationTest, TestModeAndFolderRulesFollowNoLink) {
    page({"src/a.md", "A", block("a", "a.example", "a-1"), {}, "src"});
    page({"src/b.md", "B", block("b", "b.example", "b-1"), {}, "src"});
    nuvrel::testing::TempDir outside{"nuvrel-consolidate-outside"};
    spit(outside / "keep.md", "outside\n");
    fs::create_directories(outside / "empty");
    fs::create_directories(vault_ / "_consolidate-test");
    // The test folder already exists and holds a link out of the vault. Clearing it has to remove
    // the link and leave its target alone.
    fs::create_symlink(outside.path(), vault_ / "_consolidate-test/link");
    fs::create_symlink(outside / "empty", vault_ / "linked");

    ConsolidateOptions test;
    test.test_mode = true;
    // Two domains are planned, so a single created page shows that the limit holds.
    test.test_limit = 1;
    test.source_folders = {"src", "linked"};
    const auto r = run(plan({"src"}), test);
    ASSERT_TRUE(r.result) << r.result.error().to_string();
    // Reported as created although it was there before the run.
    EXPECT_EQ(r.result->folders_created, std::vector<std::string>{"_consolidate-test"});
    EXPECT_EQ(r.result->pages_created, 1u);
    EXPECT_TRUE(exists("src/a.md"));
    EXPECT_TRUE(fs::exists(outside / "keep.md"));
    // Asks about the link itself. A plain fs::exists would follow it and could not tell a removed
    // link from a broken one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(vault_ / "_consolidate-test/link")));

    // A linked source folder is never removed, even when what it points at is empty.
    ConsolidateOptions real;
    // One folder is a link and the other points above the vault; the sweep must pass over both
    // without failing the run.
    real.source_folders = {"linked", "../x"};
    // Drops the events of the test-mode run, so that the indexes below belong to the next one.
    events_.seen.clear();
    // A group without entries still gets its progress event, but it writes no page.
    const auto swept = run(ConsolidatePlan{{{"empty.example", {}}}, 0, 0}, real);
    ASSERT_TRUE(swept.result);
    EXPECT_TRUE(swept.result->source_folders_deleted.empty());
    EXPECT_FALSE(swept.changes.any());
    ASSERT_EQ(events_.seen.size(), 2u);
    EXPECT_NE(events_.seen[0].find(R"({"current":1,"total":1,"current_domain":"empty.example")"), std::string::npos);
    EXPECT_NE(events_.seen[1].find(R"({"current":1,"total":1,"current_domain":"Done")"), std::string::npos);
    EXPECT_TRUE(fs::exists(outside / "empty"));

    ConsolidateOptions bad;
    // Built from the vault's own directory name, so the folder checked next to the vault is not
    // one that some other run left there.
    const std::string beside = vault_.path().filename().string() + "-beside";
    bad.target_folder = "../" + beside;
    const auto refused = run(plan({"src"}), bad);
    // The target outside the vault is refused before anything happens: no folder appears beside it
    // and b.md stays.
    ASSERT_FALSE(refused.result);
    EXPECT_FALSE(fs::exists(vault_.path().parent_path() / beside));
    EXPECT_TRUE(exists("src/b.md"));
}
