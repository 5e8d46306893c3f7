/*
 * Builds small vaults in temporary folders and checks which files the walk yields, how the listing
 * orders and previews pages, and how the short first reply relates to the whole list. The page
 * builders write the front matter, one shared helper lays out the difficult names and links, and
 * the tests compare results with written expectations, a reference walk or the full JSON. State
 * outside the vaults needs care: the log capture is installed and removed around one listing, kept
 * listings are dropped between rounds, and the locked folder gets its mode back at the end of the
 * tests that use it.
 */
#include "pages/listing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "pages/walk.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using nuvrel::testing::spit;

using namespace nuvrel::pages;
namespace fs = std::filesystem;
using nuvrel::testing::TempDir;

namespace {

// The id doubles as the title. Values go into the YAML unquoted, so an id must be readable as a
// plain scalar. The body follows the closing dashes' line as given, with no line end added.
std::string page(const std::string& id, const std::string& updated, bool pinned = false, const std::string& body = "B",
                 bool encrypted = false) {
    return "---\nid: " + id + "\ntitle: " + id + "\ncreated_at: 2024-01-01T00:00:00Z\nupdated_at: " + updated +
           "\npinned: " + (pinned ? "true" : "false") + "\nencrypted: " + (encrypted ? "true" : "false") + "\n---\n" +
           body;
}

std::vector<std::string> paths_of(const std::vector<PageListEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.path);
    return out;
}

// A vault with every kind of name the walk must take or leave: pages, other files, dot and
// media folders, a folder named like a page, a FIFO, an unreadable folder and links of each kind.
void make_odd_vault(const fs::path& tmp, const fs::path& v) {
    spit(v / "top.md", page("top", "2024-01-01T00:00:00Z"));
    spit(v / "general/a.md", page("a", "2024-01-01T00:00:00Z"));
    spit(v / "general/deep/b.md", page("b", "2024-01-01T00:00:00Z"));
    // The extension is matched by case, so this file is not a page. Neither is the next one, whose
    // whole name is ".md".
    spit(v / "general/Notes.MD", page("upper", "2024-01-01T00:00:00Z"));
    spit(v / "general/.md", page("dot", "2024-01-01T00:00:00Z"));
    spit(v / "general/a.tmp", page("tmp", "2024-01-01T00:00:00Z"));
    spit(v / "general/_media/m.md", page("media", "2024-01-01T00:00:00Z"));
    spit(v / ".archive/x.md", page("hidden", "2024-01-01T00:00:00Z"));
    spit(v / ".securenotes/trash/t.md", page("trash", "2024-01-01T00:00:00Z"));
    // This file and the next have proper page names but cannot be loaded: one lacks an id, the
    // other holds a byte that is not valid UTF-8.
    spit(v / "general/no-id.md",
         "---\ntitle: x\ncreated_at: 2024-01-01T00:00:00Z\nupdated_at: 2024-01-01T00:00:00Z\n---\n");
    spit(v / "general/latin1.md",
         "---\nid: x\ntitle: caf\xE9\ncreated_at: 2024-01-01T00:00:00Z\n"
         "updated_at: 2024-01-01T00:00:00Z\n---\n");
    fs::create_directories(v / "folder.md");
    // ASSERT macros return from the function they stand in, so this helper has to return void. A
    // failure here leaves the helper early but does not stop the test that called it.
    ASSERT_EQ(::mkfifo((v / "fifo.md").c_str(), 0600), 0);  // reading it would block forever
    spit(v / "locked/l.md", page("locked", "2024-01-01T00:00:00Z"));
    // Root ignores the mode bits, so the folder is locked only for other users. Tests that call
    // this helper set the mode back to 0755 at the end, as a folder without permissions cannot be
    // emptied.
    if (::geteuid() != 0) ::chmod((v / "locked").c_str(), 0);

    // Links: a linked folder is never entered (no loops, nothing outside); a linked file
    // counts only when it lies inside the vault.
    spit(tmp / "outside/o.md", page("outside", "2024-01-01T00:00:00Z"));
    fs::create_directory_symlink(tmp / "outside", v / "out-dir");
    fs::create_directory_symlink(v, v / "general/loop");
    fs::create_symlink(tmp / "outside/o.md", v / "out-file.md");
    // The link counts as a page of its own beside its target, so the id "a" is loaded twice under
    // two paths.
    fs::create_symlink(v / "general/a.md", v / "alias.md");
    fs::create_symlink(v / "missing.md", v / "dangling.md");
}

}  // namespace

TEST(PageWalk, WhatCountsAsAPage) {
    TempDir tmp;
    const fs::path v = tmp / "vault";
    make_odd_vault(tmp.path(), v);
    std::vector<std::string> got, one_by_one;
    for (const auto& p : load_all_pages(v)) got.push_back(p.path);
    for_each_page(v, [&](const Page& p) { one_by_one.push_back(p.path); });
    EXPECT_EQ(one_by_one, got);  // the same pages in the same order
    // Sorting comes after the comparison of the two readers, which needs the order as walked. The
    // written expectation cannot know that order, since the file system chooses it.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want{"alias.md", "general/a.md", "general/deep/b.md", "top.md"};
    if (::geteuid() == 0) want.push_back("locked/l.md");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    ::chmod((v / "locked").c_str(), 0755);

    EXPECT_TRUE(load_all_pages(tmp / "no-such-vault").empty());
}

TEST(PageWalk, EqualsTheStandardLibrarysWalk) {
    TempDir tmp;
    const fs::path v = tmp / "vault";
    make_odd_vault(tmp.path(), v);
    spit(v / "d\xe2\x82" / "a\xff\xfe.md", page("bad names", "2024-01-01T00:00:00Z"));
    fs::create_symlink(v / ".archive/x.md", v / "into-dot.md");
    fs::create_symlink(v / "general/deep/b.md", v / "general/deep-alias.md");
    // These files have no front matter. The walk goes by name and place and does not need a
    // loadable page, so all 40 are expected.
    for (int i = 0; i < 40; ++i) spit(v / ("many/sub" + std::to_string(i % 4)) / (std::to_string(i) + ".md"), "x");
    // Runs any walk and records absolute and relative paths in the order visited, so comparing two
    // results checks the order as well as the set.
    const auto walked = [&](auto walk) {
        std::vector<std::pair<std::string, std::string>> out;
        walk(v, [&](const WalkedFile& f) { out.emplace_back(f.absolute.string(), f.relative); });
        return out;
    };
    const auto fast = walked(walk_page_files);
    EXPECT_EQ(fast, walked(walk_page_files_reference));
    EXPECT_GT(fast.size(), 40u);
    // The vault named with a trailing separator, and one that is not there.
    EXPECT_EQ(walked([&](const fs::path&, auto visit) { walk_page_files(v.string() + "/", visit); }),
              walked([&](const fs::path&, auto visit) { walk_page_files_reference(v.string() + "/", visit); }));
    EXPECT_TRUE(walked([&](const fs::path&, auto visit) { walk_page_files(tmp / "none", visit); }).empty());
    ::chmod((v / "locked").c_str(), 0755);
}

TEST(PageListing, PinnedFirstThenNewestStable) {
    TempDir tmp;
    const fs::path v = tmp.path();
    spit(v / "old.md", page("old", "2024-01-01T00:00:00Z"));
    // One nanosecond later than old.md. If times were cut to whole seconds the two would tie, and
    // walk order would decide.
    spit(v / "new.md", page("new", "2024-01-01T00:00:00.000000001Z"));
    spit(v / "pinned-old.md", page("pinned-old", "2020-01-01T00:00:00Z", true));
    spit(v / "tie1.md", page("tie1", "2023-01-01T00:00:00Z"));
    spit(v / "tie2.md", page("tie2", "2023-01-01T00:00:00Z"));
    spit(v / "pinned-tie.md", page("pinned-tie", "2023-01-01T00:00:00Z", true));

    // Pages with equal pin and time must stay in walk order, which depends on the file system. The
    // test therefore records that order first and builds its expectation for tie1 and tie2 from
    // it.
    std::vector<std::string> walk_order;
    walk_page_files(v, [&](const WalkedFile& f) { walk_order.push_back(f.relative); });
    const bool tie1_first = std::find(walk_order.begin(), walk_order.end(), "tie1.md") <
                            std::find(walk_order.begin(), walk_order.end(), "tie2.md");

    auto list = list_vault_pages(v);
    std::vector<std::string> want{"pinned-tie.md", "pinned-old.md", "new.md", "old.md"};
    want.insert(want.begin() + 4, tie1_first ? "tie1.md" : "tie2.md");
    want.insert(want.begin() + 5, tie1_first ? "tie2.md" : "tie1.md");
    EXPECT_EQ(paths_of(list), want);
}

TEST(PageListing, WalkShowsNamesThatAreNotUtf8WithOneReplacementPerBadSequence) {
    TempDir tmp;
    const fs::path v = tmp.path();
    // The folder name ends in a cut-off three-byte character, whose two bytes become one
    // replacement. In the file name \xff and \xfe can start no character, so each gets its own.
    spit(v / "d\xe2\x82" / "a\xff\xfe.md", page("a", "2024-01-01T00:00:00Z"));
    std::vector<std::string> walked;
    walk_page_files(v, [&](const WalkedFile& f) { walked.push_back(f.relative); });
    EXPECT_EQ(walked, std::vector<std::string>{"d\uFFFD/a\uFFFD\uFFFD.md"});
}

// Either sign is enough: flag.md has a plain body but the flag set, and body.md has the flag off
// but a sealed value after leading spaces. The falling dates fix the order that the indexes rely
// on.
TEST(PageListing, SnippetsOfEncryptedPages) {
    TempDir tmp;
    spit(tmp / "flag.md", page("flag", "2024-01-03T00:00:00Z", false, "plain text", true));
    spit(tmp / "body.md", page("body", "2024-01-02T00:00:00Z", false, "  enc:v1:QUJD\n", false));
    spit(tmp / "text.md", page("text", "2024-01-01T00:00:00Z", false, "Hello\nworld"));
    auto list = list_vault_pages(tmp.path());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].snippet, "[Encrypted page]");
    EXPECT_EQ(list[1].snippet, "[Encrypted page]");
    EXPECT_EQ(list[2].snippet, "Hello world");
}

// Text lines are trimmed and joined with one space, while a block adds "[secret] " with no space
// before it. So "Intro" and a block give "Intro[secret] ", and a block followed by "Hello" gives
// two spaces between them. Fences are not honoured here: the opening one shows as text, the block
// inside it still counts, and the last fence is swallowed by the unclosed block.
TEST(PagePreview, Rules) {
    struct Case {
        std::string body, preview;
    } cases[] = {
        {":::secret[Bank]\nuser: x\n:::\n", "[secret] "},
        {":::secret[Bank]\nuser: x\n:::\nHello", "[secret]  Hello"},
        {"  Intro  \r\n\r\n:::secret[a]\n:::\n:::secret[b]\n:::\n", "Intro[secret] [secret] "},
        // An indented opening line opens a block as everywhere else; its lines never show.
        {"  :::secret[x]\npassword: hunter2\n:::\nvisible", "[secret]  visible"},
        {"  :::secret[x]\nvisible", "[secret] "},
        {":::secret[open]\nnever closed\nstill inside", "[secret] "},
        {"```\n:::secret[in fence]\n```\n", "```[secret] "},
        {"", ""},
        {"\n\n  \n", ""},
        {"enc:v1:abc", "[Encrypted page]"},
    };
    for (const auto& c : cases) EXPECT_EQ(page_preview(c.body), c.preview) << c.body;

    EXPECT_EQ(page_preview(std::string(300, 'a')), std::string(200, 'a'));
    // 150 bytes, one joining space and 49 bytes of the second line make exactly 200, so the third
    // line adds nothing.
    const std::string l1(150, 'x'), l2(150, 'y');
    EXPECT_EQ(page_preview(l1 + "\n" + l2 + "\nthird"), l1 + " " + std::string(49, 'y'));
    // A two-byte character across byte 200 is dropped whole.
    EXPECT_EQ(page_preview(std::string(199, 'a') + "é tail"), std::string(199, 'a'));
    EXPECT_EQ(page_preview(std::string(198, 'a') + "é tail"), std::string(198, 'a') + "é");
}

namespace {
std::vector<std::string> g_walk_warnings;
// The hook is a plain function with no state of its own, so it stores into a global. It copies the
// text and keeps warnings only.
void capture_walk(nuvrel::base::log::Level level, std::string_view, std::string_view message) {
    if (level == nuvrel::base::log::Level::Warn) g_walk_warnings.emplace_back(message);
}
}  // namespace

// A name that is not UTF-8 is said once per walk, its bytes escaped; a link to a page file in a
// private folder is not read as a page.
TEST(PageWalk, UndecodableNamesAreLoggedAndPrivateLinksLeftOut) {
    TempDir tmp;
    spit(tmp / "general/caf\xE9.md", page("a", "2024-01-01T00:00:00Z"));
    spit(tmp / "d\xFF/x.md", page("b", "2024-01-01T00:00:00Z"));
    spit(tmp / "d\xFF/y.md", page("c", "2024-01-01T00:00:00Z"));
    spit(tmp / ".securenotes/trash/1-t.md", page("t", "2024-01-01T00:00:00Z"));
    fs::create_symlink("../.securenotes/trash/1-t.md", tmp / "general/trashed.md");
    g_walk_warnings.clear();
    nuvrel::base::log::set_capture(&capture_walk);
    const auto listed = list_vault_pages(tmp.path());
    // Removed as soon as the listing is done, so that warnings of later tests do not land in the
    // vector.
    nuvrel::base::log::set_capture(nullptr);
    std::vector<std::string> ids;
    for (const auto& e : listed) ids.push_back(e.meta.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    std::sort(g_walk_warnings.begin(), g_walk_warnings.end());
    EXPECT_EQ(g_walk_warnings, (std::vector<std::string>{"[pages] name is not valid UTF-8: d\\xFF",
                                                         "[pages] name is not valid UTF-8: general/caf\\xE9.md"}));
}

namespace {

// The folder is in single quotes, where YAML takes double quotes and backslashes literally. A
// folder containing an apostrophe would need it doubled first.
std::string filed_page(const std::string& id, const std::string& folder, const std::string& updated, bool pinned,
                       bool archived) {
    return "---\nid: " + id + "\ntitle: " + id + "\ncreated_at: 2024-01-01T00:00:00Z\nupdated_at: " + updated +
           "\npinned: " + (pinned ? "true" : "false") + "\narchived: " + (archived ? "true" : "false") + "\nfolder: '" +
           folder + "'\nencrypted: false\n---\nB";
}

}  // namespace

// The first rows are the whole list's entries that the side bar shows first, as the whole list
// writes them: the first `rows` pinned ones and of each folder, none archived, in the list's
// order; the counts are the whole list's.
TEST(PageListing, FirstRowsOfEachPartOfTheWholeList) {
    TempDir tmp;
    const fs::path v = tmp.path();
    const std::string odd = "b \"q\" \\ é";
    struct Made {
        std::string folder;
        int minute;
        bool pinned, archived;
    };
    // The minutes all differ, so no ties occur. Folder "c" holds only an archived page and must be
    // missing from the folder counts, and the page in "d" is pinned and archived, which counts as
    // archived alone.
    const std::vector<Made> made{{"a", 1, false, false}, {"a", 2, true, false},  {"a", 3, false, true},
                                 {"a", 4, false, false}, {"a", 5, false, false}, {odd, 6, true, false},
                                 {odd, 7, true, false},  {odd, 8, false, false}, {"c", 9, false, true},
                                 {"d", 10, true, true}};
    for (std::size_t i = 0; i < made.size(); ++i) {
        const Made& m = made[i];
        const std::string id = "p" + std::to_string(i);
        spit(v / "general" / (id + ".md"),
             filed_page(id, m.folder,
                        "2024-01-01T00:" + std::string(m.minute < 10 ? "0" : "") + std::to_string(m.minute) + ":00Z",
                        m.pinned, m.archived));
    }
    const std::string whole_text = list_vault_pages_json_unkept(v);
    const auto whole = nlohmann::json::parse(whole_text);
    ASSERT_EQ(whole.size(), made.size());
    for (const std::size_t rows : {0, 1, 2, 100}) {
        SCOPED_TRACE(rows);
        // Each round starts with nothing kept, so the size check below shows what the first reply
        // itself stored.
        drop_kept_listings();
        nlohmann::json want_pages = nlohmann::json::array(), want_folders = nlohmann::json::object();
        std::map<std::string, std::size_t> taken;
        std::size_t pinned = 0, archived = 0;
        for (const auto& e : whole) {
            const auto& meta = e["meta"];
            if (meta["archived"] == true) {
                ++archived;
                continue;
            }
            const std::string folder = meta["folder"];
            want_folders[folder] = want_folders.value(folder, 0) + 1;
            // The folder quota and the pinned quota are separate, and a page that meets both is
            // added once. With rows = 2 the pages of minutes 7 and 6 fill both the pinned quota
            // and their folder's. Minute 2 still enters through folder "a", minute 5 takes that
            // folder's second place, and minutes 8, 4 and 1 are left out.
            bool take = taken[folder] < rows;
            taken[folder] += take;
            if (meta["pinned"] == true && pinned < rows) {
                ++pinned;
                take = true;
            }
            if (take) want_pages.push_back(e);
        }
        const auto first = nlohmann::json::parse(list_vault_pages_first_json(v, rows));
        EXPECT_EQ(first["pages"], want_pages);
        EXPECT_EQ(first["folders"], want_folders);
        EXPECT_EQ(first["archived"], archived);
        // What the first rows read is kept for the whole list asked next.
        EXPECT_EQ(kept_listing_size(v), made.size());
        EXPECT_EQ(list_vault_pages_json(v), whole_text);
    }
    EXPECT_EQ(nlohmann::json::parse(list_vault_pages_first_json(v, 2))["folders"][odd], 3);
    drop_kept_listings();
}
