/*
 * Checks the trash for pages: moving one in, listing, purging and restoring. An entry is two files
 * in the trash folder sharing one id, the page's own bytes in .md and a small JSON record in .json
 * saying where it came from and when it was deleted. Restore and purge take that id, so the id is
 * validated before it becomes part of a path. Tests fix the clock where ids or new file names
 * depend on the time, and look at the files on disk as well as the returned values.
 */
#include "pages/trash.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "pages/vault_files.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"
#include "support/write_faults.hpp"

using nuvrel::testing::slurp;
using nuvrel::testing::spit;

namespace fs = std::filesystem;
using namespace nuvrel;
namespace nt = nuvrel::testing;
using namespace std::chrono_literals;

namespace {
// A page with full front matter. The id ends up in the trash entry's id, and title and folder are
// copied into its record.
std::string page_text(std::string_view id, std::string_view title = "T", std::string_view folder = "general") {
    return fmt::format(
        "---\nid: {}\ntitle: {}\ncreated_at: 2024-01-01T00:00:00Z\nupdated_at: 2024-01-01T00:00:00Z\npinned: false\n"
        "archived: false\nfolder: {}\nencrypted: false\n---\nbody\n",
        id, title, folder);
}
}  // namespace

TEST(TrashStore, MoveKeepsTheBytesAndWritesTheCompactRecord) {
    nt::TempDir dir;
    // The milliseconds matter: the entry id begins with 1700000000123, and the same instant
    // appears in the record as 22:13:20.123Z.
    nt::TestClock clock{std::chrono::system_clock::time_point{1700000000123ms}};
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    spit(dir / "general/a.md", page_text(id, "Hello"));
    auto e = pages::move_page_to_trash(dir.path(), "general/a.md", 0, clock);
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->id, "1700000000123-" + id);
    EXPECT_FALSE(fs::exists(dir / "general/a.md"));
    // The page is stored byte for byte, so a restore can give back exactly what was there.
    EXPECT_EQ(slurp(pages::trash_dir(dir.path()) / (e->id + ".md")), page_text(id, "Hello"));
    EXPECT_EQ(slurp(pages::trash_dir(dir.path()) / (e->id + ".json")),
              R"({"original_path":"general/a.md","title":"Hello","folder":"general","encrypted":false,)"
              R"("deleted_at":"2023-11-14T22:13:20.123Z"})");
    // The move was given 0 days, which is raised to the minimum of 7, so the entry is due 604800
    // seconds after deletion and not at once.
    EXPECT_EQ(e->purge_at.unix_seconds() - e->deleted_at.unix_seconds(), 7 * 86400);
    // Deleted pages can be private, so only the owner may enter the folder.
    EXPECT_EQ(fs::status(pages::trash_dir(dir.path())).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The clock stands still and neither page has an id, so both would get the same time and the same
// "page" slug. The second id must be varied, or the second move would overwrite the first page.
TEST(TrashStore, TwoMovesInOneMillisecondNeverReplaceAnEntry) {
    nt::TempDir dir;
    nt::TestClock clock;
    spit(dir / "general/a.md", "no front matter A");
    spit(dir / "general/b.md", "no front matter B");
    auto a = pages::move_page_to_trash(dir.path(), "general/a.md", 30, clock);
    auto b = pages::move_page_to_trash(dir.path(), "general/b.md", 30, clock);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->id, b->id);
    // The varied id must still pass the id check, or the entry could be listed but never restored
    // or purged.
    EXPECT_TRUE(pages::is_trash_entry_id(b->id));
    EXPECT_EQ(slurp(pages::trash_dir(dir.path()) / (a->id + ".md")), "no front matter A");
    EXPECT_EQ(slurp(pages::trash_dir(dir.path()) / (b->id + ".md")), "no front matter B");
    // Without front matter the title falls back to the file name without its extension, and the
    // folder to the directory.
    EXPECT_EQ(a->title, "a");
    EXPECT_EQ(a->folder, "general");
    EXPECT_TRUE(a->id.ends_with("-page"));
    auto list = pages::list_trash_entries(dir.path(), 30);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
}

TEST(TrashStore, SlugAndRetentionRules) {
    EXPECT_EQ(pages::trash_slug("a b_c.d\u00e9-9"), "abcd-9");
    // Cut at 48 characters; an empty result becomes "page", so an id always has a slug.
    EXPECT_EQ(pages::trash_slug(std::string(60, 'x')), std::string(48, 'x'));
    EXPECT_EQ(pages::trash_slug(""), "page");
    // Retention is held between 7 and 90 days, and values inside that range pass unchanged.
    EXPECT_EQ(pages::effective_retention_days(0), 7u);
    EXPECT_EQ(pages::effective_retention_days(365), 90u);
    EXPECT_EQ(pages::effective_retention_days(30), 30u);
}

// Most of these targets really exist, so they are refused by the path rules and not for being
// absent. Each gets the same "page not found" message.
TEST(TrashStore, MoveRefusals) {
    nt::TempDir dir;
    // A directory whose name ends in .md must not pass for a page.
    fs::create_directories(dir / "general/sub.md");
    spit(dir / ".hidden/x.md", "x");
    spit(dir / "general/back\\slash.md", "x");  // one file name on this system
    spit(dir / "general/x.md", "x");            // reached only through an empty segment below
    for (std::string_view p : {"general/missing.md", "general/sub.md", ".hidden/x.md", "general/x.txt",
                               "general/back\\slash.md", "general//x.md"}) {
        auto e = pages::move_page_to_trash(dir.path(), p, 30);
        ASSERT_FALSE(e) << p;
        EXPECT_EQ(e.error().to_string(), "page not found: " + std::string(p));
    }
    // Refusals come before the trash folder is made, so a failed move leaves no trace.
    EXPECT_FALSE(fs::exists(pages::trash_dir(dir.path())));
}

TEST(TrashStore, ListingSkipsMalformedRecordsAndSortsNewestFirst) {
    nt::TempDir dir;
    auto t = pages::trash_dir(dir.path());
    auto rec = [](std::string_view when) {
        return fmt::format(R"({{"original_path":"p.md","title":"t","folder":"","encrypted":false,"deleted_at":"{}"}})",
                           when);
    };
    spit(t / "1-old.json", rec("2024-01-01T00:00:00Z"));
    // Half a second later than 1-old and written with an offset. It has to sort first, which
    // requires comparing instants with their fractions.
    spit(t / "2-new.json", rec("2024-01-01T00:00:00.5+00:00"));
    // An unknown key is ignored, but the next records are dropped for an upper-case extension, a
    // missing field, a repeated key, trailing text and an unreadable date.
    spit(
        t / "3-extra.json",
        R"({"x":[1],"original_path":"p.md","title":"t","folder":"","encrypted":true,"deleted_at":"2023-01-01T00:00:00Z"})");
    spit(t / "4-caps.JSON", rec("2024-01-01T00:00:00Z"));
    spit(t / "5-missing.json", R"({"original_path":"p.md","title":"t","folder":"","encrypted":false})");
    spit(
        t / "6-dup.json",
        R"({"original_path":"p.md","original_path":"q","title":"t","folder":"","encrypted":false,"deleted_at":"2024-01-01T00:00:00Z"})");
    spit(t / "7-trailing.json", rec("2024-01-01T00:00:00Z") + "x");
    spit(t / "8-baddate.json", rec("yesterday"));
    // Listed although its id contains a space: the listing takes the file name as it is, and the
    // purge below refuses it.
    spit(t / "9 space.json", rec("2022-01-01T00:00:00Z"));
    auto list = pages::list_trash_entries(dir.path(), 30);
    ASSERT_TRUE(list);
    std::vector<std::string> ids;
    for (auto& e : *list) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"2-new", "1-old", "3-extra", "9 space"}));
    auto purge = pages::purge_trash_entry(dir.path(), "9 space");
    ASSERT_FALSE(purge);
    EXPECT_EQ(purge.error().to_string(), "trash error: not a trash entry id: 9 space");
}

TEST(TrashStore, PurgeRules) {
    nt::TempDir dir;
    auto t = pages::trash_dir(dir.path());
    spit(t / "1-a.md", "x");
    // Not a valid record, yet the purge works, so a damaged entry can still be removed.
    spit(t / "1-a.json", "{}");
    ASSERT_TRUE(pages::purge_trash_entry(dir.path(), "1-a"));
    EXPECT_FALSE(fs::exists(t / "1-a.md") || fs::exists(t / "1-a.json"));
    EXPECT_TRUE(pages::purge_trash_entry(dir.path(), "1-a"));  // repeating is harmless
    // Dots and slashes are refused because the id becomes a file name, and with them it could lead
    // out of the trash folder.
    for (std::string_view bad : {"", "a.b", "a/b"}) EXPECT_FALSE(pages::purge_trash_entry(dir.path(), bad)) << bad;
    // A vault without a trash folder gives an empty list, not an error.
    EXPECT_TRUE(pages::list_trash_entries(fs::path(dir.path()) / "nowhere", 30)->empty());
}

// A restore goes back to the recorded path if it is free. Otherwise it builds a new name from the
// title and the time in the same folder, then tries -2, -3 and so on, and never overwrites a page.
TEST(TrashStore, RestoreClaimsTheRecordedPathOrTheNextFreeNameBesideIt) {
    nt::TempDir dir;
    nt::TestClock clock{std::chrono::system_clock::time_point{1700000000000ms}};
    // Worked out once with the restore's own naming function; the 1 ms steps between rounds must
    // not change the name.
    const std::string fresh = pages::page_file_name("Plan", base::UtcDateTime::now(clock));
    // Drops the three characters of ".md" so that a counter can go before the extension.
    const std::string stem = fresh.substr(0, fresh.size() - 3);
    struct Case {
        const char* path;
        // With plan.md, the fresh name and its -2 form all taken, the restore has to land on -3.
        std::vector<std::string> occupied;  // taken before the restore
        std::string want;
    };
    const Case cases[] = {
        {"work/plan.md", {}, "work/plan.md"},
        {"work/plan.md", {"work/plan.md"}, "work/" + fresh},
        {"work/plan.md", {"work/plan.md", "work/" + fresh, "work/" + stem + "-2.md"}, "work/" + stem + "-3.md"},
        {"plan.md", {"plan.md"}, fresh},
        {"deep/er/plan.md", {}, "deep/er/plan.md"},
        // The extension in any letter case, as every page path takes it.
        {"work/PLAN.MD", {}, "work/PLAN.MD"},
        {"work/Plan.Md", {"work/Plan.Md"}, "work/" + fresh},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // The counter fills the last digit of the id, so the id keeps its length only up to nine
        // cases.
        const std::string body = page_text(fmt::format("00000000-0000-4000-8000-00000000000{}", ++n), "Plan");
        spit(dir / c.path, body);
        auto e = pages::move_page_to_trash(dir.path(), c.path, 30, clock);
        ASSERT_TRUE(e);
        // Placed after the move, since until then the page itself held the path.
        for (const auto& o : c.occupied) spit(dir / o, "occupant " + o);
        auto r = pages::restore_trash_entry(dir.path(), e->id, clock);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, c.want);
        EXPECT_EQ(slurp(dir / c.want), body);
        // The occupants must keep their text, which shows that the restore chose another name and
        // replaced nothing.
        for (const auto& o : c.occupied) EXPECT_EQ(slurp(dir / o), "occupant " + o);
        EXPECT_FALSE(fs::exists(pages::trash_dir(dir.path()) / (e->id + ".json")));
        EXPECT_FALSE(fs::exists(pages::trash_dir(dir.path()) / (e->id + ".md")));
        // All cases share one directory, so leftovers would take names that the next case expects
        // to be free.
        fs::remove_all(dir / "work");
        fs::remove_all(dir / "deep");
        fs::remove(dir / "plan.md");
        fs::remove(dir / fresh);
        clock.advance(1ms);
    }
}

// Each refusal has its own cause, and the entry is repaired between steps so that one fault does
// not mask the next.
TEST(TrashStore, RestoreRefusalsWriteNothing) {
    nt::TempDir dir;
    nt::TestClock clock;
    spit(dir / "general/a.md", page_text("a-id"));
    auto e = pages::move_page_to_trash(dir.path(), "general/a.md", 30, clock);
    ASSERT_TRUE(e);
    const fs::path trash = pages::trash_dir(dir.path());

    auto bad = pages::restore_trash_entry(dir.path(), "a.b");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "trash error: not a trash entry id: a.b");
    // Well formed but unknown, so the error differs from that for an id which could never be
    // valid.
    auto none = pages::restore_trash_entry(dir.path(), "123-none");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "trash error: no trash entry 123-none");

    const std::string record = slurp(trash / (e->id + ".json"));
    // The record lacks its path; the good text was saved above and is put back afterwards.
    spit(trash / (e->id + ".json"), R"({"title":"T"})");
    auto malformed = pages::restore_trash_entry(dir.path(), e->id);
    ASSERT_FALSE(malformed);
    EXPECT_TRUE(malformed.error().to_string().starts_with("trash error: ")) << malformed.error().to_string();
    spit(trash / (e->id + ".json"), record);

    // The record is intact but the page bytes are gone. The restore must fail without leaving a
    // file at the target, and the entry must stay listed so that it can be tried again.
    fs::rename(trash / (e->id + ".md"), dir / "kept.md");
    auto no_md = pages::restore_trash_entry(dir.path(), e->id);
    ASSERT_FALSE(no_md);
    EXPECT_TRUE(no_md.error().to_string().starts_with("I/O error: ")) << no_md.error().to_string();
    EXPECT_FALSE(fs::exists(dir / "general/a.md"));
    auto listed = pages::list_trash_entries(dir.path(), 30);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);

    // A recorded path the page rules refuse is refused again, not written.
    fs::rename(dir / "kept.md", trash / (e->id + ".md"));
    spit(
        trash / (e->id + ".json"),
        R"({"original_path":".hidden/a.md","title":"T","folder":"","encrypted":false,"deleted_at":"2024-01-01T00:00:00Z"})");
    auto hidden = pages::restore_trash_entry(dir.path(), e->id);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().to_string(), "page not found: .hidden/a.md");
    // Not even the parent folder is made: the path is checked before anything is created.
    EXPECT_FALSE(fs::exists(dir / ".hidden"));
}

// The page's folder swapped for a link to an outside folder once the trash or the restore has
// opened it (at its first write): the page goes from, and comes back into, the folder opened,
// and nothing outside is written or removed.
TEST(TrashStore, MoveAndRestoreWorkOnTheFolderTheyOpenedWhereverItsPathLeadsSince) {
    nt::TempDir dir, outside;
    nt::TestClock clock;
    spit(outside / "general/a.md", "outside page");
    const auto swap_general = [&] {
        fs::rename(dir / "general", dir / "general-moved");
        fs::create_directory_symlink(outside / "general", dir / "general");
    };
    const auto swap_back = [&] {
        // fs::remove takes away the link itself and not the folder it points to, so the outside
        // page survives the cleanup.
        fs::remove(dir / "general");
        fs::rename(dir / "general-moved", dir / "general");
    };
    // The names are compared too, because a stray file beside a.md would not show in the content
    // of a.md.
    const auto outside_names = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(outside / "general")) out.push_back(e.path().filename().string());
        return out;
    };

    spit(dir / "general/a.md", page_text("a-id"));
    // An optional, so that the hook can be armed a second time for the restore.
    std::optional<nt::ScopedFirstWrite> swap(std::in_place, swap_general);
    auto e = pages::move_page_to_trash(dir.path(), "general/a.md", 30, clock);
    ASSERT_TRUE(e) << e.error().to_string();
    // If the hook never ran, the folder was never swapped and the checks below would prove
    // nothing.
    EXPECT_FALSE(swap->pending()) << "the trash wrote nothing";
    // After the swap the real folder is called general-moved, and the page has to be gone from
    // there.
    EXPECT_FALSE(fs::exists(dir / "general-moved/a.md"));
    EXPECT_EQ(slurp(outside / "general/a.md"), "outside page");
    // The real folder must be back under its name before the restore opens it; the second swap
    // then happens during that restore.
    swap_back();

    swap.emplace(swap_general);
    auto r = pages::restore_trash_entry(dir.path(), e->id, clock);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(swap->pending()) << "the restore wrote nothing";
    EXPECT_EQ(*r, "general/a.md");
    // The reply names the recorded path, but the bytes are in the folder that was opened, now
    // called general-moved.
    EXPECT_EQ(slurp(dir / "general-moved/a.md"), page_text("a-id"));
    EXPECT_EQ(outside_names(), std::vector<std::string>{"a.md"});
    EXPECT_EQ(slurp(outside / "general/a.md"), "outside page");
}
