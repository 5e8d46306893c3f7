/*
 * Checks how page files are named, placed, written, tagged and replaced in a vault, with the disk
 * tests working on real files in temporary folders. Slugs, file names and folder paths are tested
 * first as plain text rules, and the later tests build on them by spelling out whole paths. Time
 * comes from a test clock that stands still unless advanced, so two pages with one title get the
 * same base name and must be told apart by a number. The last tests set hooks on fsync and write
 * to see what is on disk at each flush, and to make a flush fail or the process die between two
 * steps. Those hooks are shared state, so each is held only around the calls under test or set in
 * a child process.
 */
#include "pages/vault_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "pages/listing.hpp"
#include "pages/move.hpp"
#include "pages/trash.hpp"
#include "platform/file_flush.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"
#include "support/write_faults.hpp"

using nuvrel::testing::slurp;
using nuvrel::testing::spit;

using namespace nuvrel::pages;
namespace fs = std::filesystem;
using nuvrel::testing::TempDir;
using nuvrel::testing::TestClock;

namespace {

// The parse result is dereferenced without a check, so the text must be a valid RFC 3339 time.
TestClock clock_at(const char* rfc3339) {
    return TestClock(UtcDateTime::parse_rfc3339(rfc3339)->time_point());
}

}  // namespace

// The cut to 60 counts characters of the finished slug, not of the title, so it can split a
// transliterated letter. With 58 letters before " Жук" the hyphen is character 59 and only the z
// of "zh" fits; with 59 letters before "€" only the e of "eur" does. With 59 letters before " bcd"
// the hyphen would be the 60th character and last, so it is dropped and 59 remain.
TEST(Slug, Transliteration) {
    struct Case {
        std::string title, slug;
    } cases[] = {
        {"Bank Login — Ümlaut", "bank-login-umlaut"},
        {"Crème Brûlée", "creme-brulee"},
        {"word\u2014word", "word-word"},
        {"Straße", "strasse"},
        {"Æsir", "aesir"},
        {"Жук", "zhuk"},
        {"5€", "5eur"},
        {"中文", "zhong-wen"},
        {"e\u0301cole", "ecole"},
        {"soft\u00ADhyphen", "softhyphen"},
        {"\uFEFFbom", "bom"},
        {"🎉 party", "party-popper-party"},
        {"a\U00030000b", "a-b"},
        {"!!!", ""},
        {"", ""},
        {"--Hello,  World!--", "hello-world"},
        {"UPPER 123", "upper-123"},
        // The 60-character cut, which never leaves a hyphen at the end.
        {std::string(70, 'a'), std::string(60, 'a')},
        {std::string(59, 'a') + " bcd", std::string(59, 'a')},
        {std::string(59, 'a') + " -- bcd", std::string(59, 'a')},
        {std::string(60, 'a') + " b", std::string(60, 'a')},
        {std::string(58, 'a') + " b c", std::string(58, 'a') + "-b"},
        {std::string(58, 'a') + " Жук", std::string(58, 'a') + "-z"},
        {std::string(59, 'a') + "€", std::string(59, 'a') + "e"},
        {"Notes from the annual planning session of the product teams, day two",
         "notes-from-the-annual-planning-session-of-the-product-teams"},
    };
    for (const auto& c : cases) EXPECT_EQ(slugify_title(c.title), c.slug) << c.title;
    // An emoji on its own still gives some slug, unlike "!!!", which gives none. Only that it is
    // not empty is required here.
    EXPECT_FALSE(slugify_title("😀").empty());
}

TEST(PageFileName, TimeSlugAndExtension) {
    // The offset and the fraction are both there to be removed: 11:30 at +02:00 is 09:30 UTC, and
    // .999 is cut rather than rounded up, giving 093000.
    auto t = *UtcDateTime::parse_rfc3339("2024-05-01T11:30:00.999+02:00");
    EXPECT_EQ(page_file_name("Bank Login — Ümlaut", t), "2024-05-01-093000-bank-login-umlaut.md");
    // With an empty slug the hyphen after the time stays, so the name ends in "-.md".
    EXPECT_EQ(page_file_name("!!!", t), "2024-05-01-093000-.md");
}

// The match is on a lower-case ".md" at the very end with at least one character before it. That
// keeps a temporary such as "a.md.tmp" from counting as a page.
TEST(IsPageFileName, ExtensionRules) {
    EXPECT_TRUE(is_page_file_name("a.md"));
    EXPECT_TRUE(is_page_file_name("a.b.md"));
    EXPECT_FALSE(is_page_file_name("Notes.MD"));
    EXPECT_FALSE(is_page_file_name(".md"));
    EXPECT_FALSE(is_page_file_name("a.md.tmp"));
    EXPECT_FALSE(is_page_file_name("md"));
}

// Two kinds of refusal are told apart by their text. A bad slash, a backslash or a control
// character condemns the whole path, which is quoted as given. A blank, dotted or "_media" segment
// is quoted alone and already trimmed, so " x/ .y " reports ".y" and "a/ /b" reports nothing after
// the colon. The strings with a NUL are built with an explicit length, 8 and 42 + 8 = 50, because
// a plain literal would end at the NUL.
TEST(ValidateFolderPath, RefusalsAndTheirTexts) {
    struct Case {
        std::string folder, error;
    } cases[] = {
        {"", "invalid folder name: path cannot be empty"},
        {"   ", "invalid folder name: path cannot be empty"},
        {"/a", "invalid folder name: invalid folder path: /a"},
        {"a/", "invalid folder name: invalid folder path: a/"},
        {"a//b", "invalid folder name: invalid folder path: a//b"},
        {"a\\b", "invalid folder name: invalid folder path: a\\b"},
        {"a/.hidden", "invalid folder name: invalid segment in path: .hidden"},
        {"a/ /b", "invalid folder name: invalid segment in path: "},
        {"..", "invalid folder name: invalid segment in path: .."},
        {" x/ .y ", "invalid folder name: invalid segment in path: .y"},
        {"_media", "invalid folder name: invalid segment in path: _media"},
        {"general/_media", "invalid folder name: invalid segment in path: _media"},
        {"_media/b", "invalid folder name: invalid segment in path: _media"},
        {"a/ _media /b", "invalid folder name: invalid segment in path: _media"},
        {std::string("gen\0eral", 8), std::string("invalid folder name: invalid folder path: gen\0eral", 50)},
        {"a\x01/b", "invalid folder name: invalid folder path: a\x01/b"},
        {"a/b\x7f", "invalid folder name: invalid folder path: a/b\x7f"},
        {"a\nb", "invalid folder name: invalid folder path: a\nb"},
    };
    for (const auto& c : cases) {
        auto r = validate_folder_path(c.folder);
        ASSERT_FALSE(r) << c.folder;
        EXPECT_EQ(r.error().to_string(), c.error) << c.folder;
    }
    // Near misses of the refused names must pass: only the exact segment "_media" is reserved, in
    // that case and without additions, and two dots inside a name are no parent step.
    for (const char* ok :
         {"general", " spaced ", "a/b c/d", "ai/memory", "x..y", "media", "x_media", "_media_", "_Media"})
        EXPECT_TRUE(validate_folder_path(ok)) << ok;
}

// Trimming covers Unicode blanks such as U+00A0 and U+3000 as well as spaces and newlines, while a
// blank inside a segment stays, as in "b c". Each input must also pass validate_folder_path, so
// the two functions have to agree on what a blank is.
TEST(CheckedFolderPath, TheWholeAndEachSegmentTrimmed) {
    const struct {
        std::string given, checked;
    } cases[] = {
        {" ai/memory/b", "ai/memory/b"},
        {"ai /memory\u00a0/ b \n", "ai/memory/b"},
        {"\u00a0ai\u3000/memory", "ai/memory"},
        {"a/b c/d", "a/b c/d"},
        {"general", "general"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(validate_folder_path(c.given)) << c.given;
        EXPECT_EQ(checked_folder_path(c.given), c.checked) << c.given;
    }
}

TEST(ResolveVaultRelativePath, InsideOutsideAndMissing) {
    TempDir tmp;
    const fs::path vault = tmp / "vault";
    fs::create_directories(vault / "a");
    fs::create_directories(tmp / "outside");
    // The two links differ only in where they lead: "link" goes out of the vault and must be
    // refused, "inner" goes to a folder of the same vault and must be accepted.
    fs::create_directory_symlink(tmp / "outside", vault / "link");
    fs::create_directory_symlink(vault / "a", vault / "inner");

    // Neither b, c nor new.md exists yet. A path must resolve before its folders are made, since
    // new pages need exactly that.
    auto ok = resolve_vault_relative_path(vault, "a/b/c/new.md");
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(*ok, vault / "a/b/c/new.md");
    EXPECT_TRUE(resolve_vault_relative_path(vault, "inner/x.md"));
    // A name that merely starts with two dots is an ordinary name, and the empty path is accepted
    // too.
    EXPECT_TRUE(resolve_vault_relative_path(vault, "..x"));
    EXPECT_TRUE(resolve_vault_relative_path(vault, ""));

    // A ".." is refused wherever it stands, even in "a/../b", which would stay inside the vault,
    // and also when written with backslashes. The error repeats the path as the caller gave it,
    // not a resolved location.
    for (const char* bad : {"a/../b", "..", "a\\..\\b", "link/x.md", "link", "/etc/passwd"}) {
        auto r = resolve_vault_relative_path(vault, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().to_string(), std::string("page not found: ") + bad);
    }
    // The real location decides: a link into a dot folder of the vault is refused wherever
    // it sits on the way, and so is a control character or a link that leads nowhere.
    fs::create_directories(vault / ".git/objects");
    fs::create_directories(vault / ".securenotes/index");
    // A relative link target counts from the folder that holds the link, here vault/a, so
    // "../.git" means vault/.git.
    fs::create_directory_symlink("../.git", vault / "a/g");
    fs::create_directory_symlink("../.securenotes", vault / "a/s");
    fs::create_symlink("../.securenotes/nothing-yet", vault / "a/dangling");
    for (const std::string& bad :
         std::vector<std::string>{"a/g", "a/g/objects", "a/s", "a/s/index/new/page.md", "a/s/x.md", "a/dangling",
                                  "a/dangling/x.md", "a/x\x01.md", std::string("a/x\0.md", 6)}) {
        auto r = resolve_vault_relative_path(vault, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), PageErrorKind::PageNotFound) << bad;
    }
    EXPECT_TRUE(resolve_vault_relative_path(vault, "a/s.md"));  // a name beside the links is fine

    // A vault that does not exist is an I/O error and not a missing page, so a caller can tell the
    // two apart.
    auto missing_vault = resolve_vault_relative_path(tmp / "nope", "a.md");
    ASSERT_FALSE(missing_vault);
    EXPECT_EQ(missing_vault.error().kind(), PageErrorKind::Io);
}

TEST(CreateNewPage, WritesTheFileAndNumbersCollisions) {
    TempDir tmp;
    auto clock = clock_at("2024-05-01T09:30:00Z");
    std::vector<std::string> paths;
    // Title, folder and time are the same in each round, so the base name is taken from the second
    // round on. The first page gets no number and counting starts at 2.
    for (int i = 0; i < 3; ++i) {
        auto p = create_new_page(tmp.path(), "Title", "general/sub", "Body " + std::to_string(i), false, clock);
        ASSERT_TRUE(p) << p.error().to_string();
        paths.push_back(p->path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"general/sub/2024-05-01-093000-title.md",
                                               "general/sub/2024-05-01-093000-title-2.md",
                                               "general/sub/2024-05-01-093000-title-3.md"}));
    // The third file must hold the third body, which shows that a collision took a new name and
    // did not write over an earlier page.
    auto back = parse_page_text(slurp(tmp / paths[2]));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body, "Body 2");
    EXPECT_EQ(back->meta.folder, "general/sub");
    EXPECT_EQ(back->meta.created_at.to_rfc3339(), "2024-05-01T09:30:00Z");
    // The id has the text form of a version 4 UUID: 36 characters, the version digit 4 at index
    // 14, and at index 19 the variant digit, which is 8, 9, a or b.
    EXPECT_EQ(back->meta.id.size(), 36u);
    EXPECT_EQ(back->meta.id[14], '4');
    EXPECT_NE(std::string("89ab").find(back->meta.id[19]), std::string::npos);

    // A folder of the chosen name is also taken.
    fs::create_directories(tmp / "f/2024-05-01-093000-.md");
    // An empty title leaves the base name "2024-05-01-093000-", so the number 2 brings a second
    // hyphen: "--2.md".
    auto p = create_new_page(tmp.path(), "", "f", "", true, clock);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->path, "f/2024-05-01-093000--2.md");
    EXPECT_TRUE(p->meta.encrypted);

    // A NUL in the folder is refused at once and creates nothing (the name cut at the NUL
    // would meet the existing folder for every counter).
    auto nul = create_new_page(tmp.path(), "n", std::string("gen\0eral", 8), "", false, clock);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind(), PageErrorKind::InvalidFolderName);
    EXPECT_FALSE(fs::exists(tmp / "gen"));

    // The folder is used as it was checked: blanks around it make no look-alike folder.
    auto spaced = create_new_page(tmp.path(), "S", " sp ", "", false, clock);
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->path, "sp/2024-05-01-093000-s.md");
    EXPECT_EQ(spaced->meta.folder, "sp");
    EXPECT_TRUE(fs::exists(tmp / "sp" / "2024-05-01-093000-s.md"));
    EXPECT_FALSE(fs::exists(tmp / " sp "));

    EXPECT_EQ(create_new_page(tmp.path(), "x", "a/../b", "", false, clock).error().kind(),
              PageErrorKind::InvalidFolderName);
    // No temporary file is left behind.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// The pages of a run (NewPageFolders: each folder resolved and made once, each file written with
// no name and linked in, one at a time or flushed many at once and then named in order) are the
// pages create_new_page writes alone: the same names, numbered
// the same way on a collision, the same bytes but for the random id, the same mode, and the same
// refusals, for a folder out of the vault or in the way of a file.
TEST(CreateNewPage, ARunOfPagesWritesWhatSinglePagesWrite) {
    auto clock = clock_at("2024-05-01T09:30:00Z");
    // Cuts the one part that differs between two otherwise equal pages. "\nid: " is 5 characters
    // long and the UUID after it 36, so the key stays and only its value goes.
    const auto without_id = [](std::string text) {
        const auto at = text.find("\nid: ");
        return at == std::string::npos ? text : text.erase(at + 5, 36);
    };
    struct Want {
        std::string title, folder, body;
    };
    // The rows are chosen to meet each other and the obstacles made by prepare. The three Mail
    // pages must become mail, mail-2 and mail-3, the last although its folder is written with
    // blanks. "inner/x" passes through a link that stays in the vault, "link/x" through one that
    // leaves it, "blocked" is a file where a folder is needed, and Taken finds a folder under its
    // own name and becomes taken-2.
    const std::vector<Want> wants = {
        {"Mail", "home-mail", "one\n"},       {"Mail", "home-mail", "two\n"},    {"Bank", "home-mail", "three\n"},
        {"Deep", "a/b/c", "four\n"},          {"Mail", " home-mail ", "five\n"}, {"Linked", "inner/x", "six\n"},
        {"Out", "link/x", "never written\n"}, {"Blocked", "blocked", "never\n"}, {"Taken", "home-mail", "seven\n"}};
    const auto prepare = [](const fs::path& vault, const fs::path& outside) {
        fs::create_directories(vault / "a");
        fs::create_directories(outside);
        fs::create_directory_symlink(outside, vault / "link");
        fs::create_directory_symlink(vault / "a", vault / "inner");
        spit(vault / "blocked", "a file where a folder should go");
        fs::create_directories(vault / "home-mail/2024-05-01-093000-taken.md");  // a folder of the page's name
    };
    // Each way of writing has its own vault with the same starting state, so collision numbers can
    // be compared one to one.
    TempDir single_tmp, run_tmp, batch_tmp;
    const fs::path single = single_tmp / "vault", run = run_tmp / "vault", batched = batch_tmp / "vault";
    prepare(single, single_tmp / "outside");
    prepare(run, run_tmp / "outside");
    prepare(batched, batch_tmp / "outside");
    const auto expect_same_page = [&](const fs::path& vault, const Page& got, const Page& want) {
        EXPECT_EQ(got.path, want.path);
        EXPECT_EQ(got.content, want.content);
        EXPECT_EQ(got.meta.title, want.meta.title);
        EXPECT_EQ(got.meta.folder, want.meta.folder);
        EXPECT_EQ(without_id(slurp(vault / got.path)), without_id(slurp(single / want.path)));
        struct stat a {
        }, b{};
        ASSERT_EQ(::stat((single / want.path).c_str(), &a), 0);
        ASSERT_EQ(::stat((vault / got.path).c_str(), &b), 0);
        EXPECT_EQ(a.st_mode, b.st_mode);
        // A link count of 1 shows that the page has only its final name and that no second name
        // from the writing is left on disk.
        EXPECT_EQ(b.st_nlink, 1u);
    };
    // The run and the batch each keep their own remembered folders and pending folder flushes,
    // because these belong to one vault and must not mix.
    FolderFlushes flushes, batch_flushes;
    NewPageFolders folders, batch_folders;
    std::vector<Page> singles;
    std::vector<UnplacedPage> waiting;
    for (const auto& w : wants) {
        SCOPED_TRACE(w.title + " in " + w.folder);
        auto one = create_new_page(single, w.title, w.folder, w.body, false, clock);
        auto many = create_new_page(run, w.title, w.folder, w.body,
                                    NewPageFlags{.folder_flushes = &flushes, .folders = &folders}, clock);
        // Written unplaced, flushed and named at the end, in order.
        auto later = write_unplaced_page(batched, w.title, w.folder, w.body, batch_folders, clock);
        ASSERT_EQ(one.has_value(), many.has_value());
        ASSERT_EQ(one.has_value(), later.has_value());
        if (!one) {
            // The vaults lie in different temporary folders, so equal texts also mean that a
            // refusal does not spell out the vault's own location.
            EXPECT_EQ(many.error().to_string(), one.error().to_string());
            EXPECT_EQ(later.error().to_string(), one.error().to_string());
            // A refused row is added to neither list, so waiting[i] and singles[i] keep meaning
            // the same row in the loop that places the pages.
            continue;
        }
        expect_same_page(run, *many, *one);
        // The result is nested: the outer level carries a refusal, the inner one may be empty even
        // without an error. Here it must hold a page before it is moved out.
        ASSERT_TRUE(later->has_value());
        waiting.push_back(std::move(**later));
        singles.push_back(*one);
    }
    // The folder flushes of the run were put off while its pages were written, so they are carried
    // out here and can fail here.
    ASSERT_TRUE(flushes.flush());
    nuvrel::platform::FileFlushBatch batch;
    // The order matters: the flushes are started together, then finished, and only then do the
    // pages get names. Placing a page earlier could show a name whose bytes are not yet on disk.
    start_unplaced_flushes(waiting, batch);
    for (int e : finish_unplaced_flushes(waiting, batch)) EXPECT_EQ(e, 0);
    // Pages are placed in the order they were written, because the number is settled when the name
    // is taken: the second Mail gets "-2" only once the first has its name.
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        auto placed = place_unplaced_page(batch_folders, waiting[i], &batch_flushes);
        ASSERT_TRUE(placed) << placed.error().to_string();
        expect_same_page(batched, *placed, singles[i]);
    }
    ASSERT_TRUE(batch_flushes.flush());
    // The refused "link/x" must not have made even an empty folder x behind the link.
    EXPECT_TRUE(fs::is_empty(run_tmp / "outside"));
    EXPECT_TRUE(fs::is_empty(batch_tmp / "outside"));
    // The same files and nothing else (no temporary left behind).
    const auto files = [](const fs::path& root) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            out.push_back(fs::relative(e.path(), root).string());
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(files(run), files(single));
    EXPECT_EQ(files(batched), files(single));

    // A folder removed under the run is made again, as for a single page.
    fs::remove_all(run / "a");
    // The remembered folders still include a/b/c from the Deep page although it is gone from disk,
    // so the call must notice that and not trust what it remembers.
    auto again = create_new_page(run, "Again", "a/b/c", "eight\n",
                                 NewPageFlags{.folder_flushes = &flushes, .folders = &folders}, clock);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->path, "a/b/c/2024-05-01-093000-again.md");
    EXPECT_EQ(slurp(run / again->path).substr(0, 4), "---\n");
}

TEST(CreateNewPage, PagesCreatedAtOnceNeverReplaceEachOther) {
    TempDir tmp;
    auto clock = clock_at("2024-05-01T09:30:00Z");
    constexpr int kThreads = 8, kEach = 10;
    std::vector<std::jthread> threads;
    // Each thread appends only to its own slot, and the outer vector never changes size, so no
    // lock is needed.
    std::vector<std::vector<std::string>> made(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The body names its writer: t * 100 + i is unique as long as kEach stays at 100
                // or below, and runs here from 0 to 709.
                auto p =
                    create_new_page(tmp.path(), "Same", "race", "from " + std::to_string(t * 100 + i), false, clock);
                // A failed call is not reported at this point but makes the count of paths fall
                // short of 80 below.
                if (p) made[t].push_back(p->path);
            }
        });
    // Destroying a jthread joins it, so the lists are complete before they are read.
    threads.clear();
    std::set<std::string> bodies, paths;
    for (const auto& v : made)
        for (const auto& path : v) {
            paths.insert(path);
            auto back = parse_page_text(slurp(tmp / path));
            ASSERT_TRUE(back) << path;
            bodies.insert(back->body);
        }
    // Both sets must reach 8 * 10 = 80. Fewer paths would mean a failed call or a name handed out
    // twice, fewer bodies that one page replaced another.
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(SetPageTags, ReplacesTagsAndStampsTheTime) {
    TempDir tmp;
    auto clock = clock_at("2024-05-01T09:30:00Z");
    auto page = create_new_page(tmp.path(), "T", "g", "\n\nbody\n", false, clock);
    ASSERT_TRUE(page);
    // The clock moves so that the two times can differ: the update must show 09:30:05 while the
    // creation time stays at 09:30:00.
    clock.advance(std::chrono::seconds{5});

    // Tags are stored as given, with the duplicate and the outer blanks kept. " y " has to be
    // quoted in the file, since a plain YAML scalar would lose those blanks.
    auto tagged = set_page_tags(tmp.path(), page->path, {"x", "x", " y "}, clock);
    ASSERT_TRUE(tagged) << tagged.error().to_string();
    EXPECT_EQ(tagged->meta.tags, (std::vector<std::string>{"x", "x", " y "}));
    EXPECT_EQ(tagged->meta.updated_at.to_rfc3339(), "2024-05-01T09:30:05Z");
    EXPECT_EQ(tagged->meta.created_at.to_rfc3339(), "2024-05-01T09:30:00Z");
    const std::string text = slurp(tmp / page->path);
    EXPECT_NE(text.find("tags:\n- x\n- x\n- ' y '\n"), std::string::npos) << text;

    // An empty list removes the key altogether. The search covers the whole file, so neither title
    // nor body may contain the word "tags".
    auto cleared = set_page_tags(tmp.path(), page->path, {}, clock);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(slurp(tmp / page->path).find("tags"), std::string::npos);

    auto missing = set_page_tags(tmp.path(), "g/none.md", {"a"}, clock);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "page not found: g/none.md");

    spit(tmp / "g/broken.md", "no front matter");
    auto broken = set_page_tags(tmp.path(), "g/broken.md", {"a"}, clock);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().to_string(), "invalid frontmatter: missing opening ---");
    EXPECT_EQ(slurp(tmp / "g/broken.md"), "no front matter");

    // The byte E9 followed by a newline is not valid UTF-8. Such a file is reported as an I/O
    // error, not as bad front matter.
    spit(tmp / "g/latin1.md", "---\nid: a\xE9\n---\n");
    auto latin = set_page_tags(tmp.path(), "g/latin1.md", {"a"}, clock);
    ASSERT_FALSE(latin);
    EXPECT_EQ(latin.error().kind(), PageErrorKind::Io);
}

TEST(ReplacePageFile, ReplacesAndCleansUpOnFailure) {
    TempDir tmp;
    const fs::path target = tmp / "p.md";
    spit(target, "old");
    ASSERT_TRUE(replace_page_file(target, "new text"));
    EXPECT_EQ(slurp(target), "new text");

    // A rename onto a folder fails: the temporary file goes, the folder stays.
    const fs::path dir_target = tmp / "d.md";
    fs::create_directories(dir_target / "inner");
    auto r = replace_page_file(dir_target, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PageErrorKind::Io);
    EXPECT_TRUE(fs::is_directory(dir_target));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
    // The two entries are p.md and d.md; a third would be a temporary file left by the failed
    // rename.
    EXPECT_EQ(entries, 2u);

    // Replacing does not make missing parent folders, unlike creating a page, so the system's own
    // error comes through.
    auto nofolder = replace_page_file(tmp / "missing/p.md", "x");
    ASSERT_FALSE(nofolder);
    EXPECT_EQ(nofolder.error().to_string(), "I/O error: No such file or directory (os error 2)");
}

namespace {

// What one flush saw: a folder, or a file of that many bytes, and the page's bytes at that moment
// ("<none>" while it has no file).
struct Flush {
    bool folder = false;
    long long size = 0;
    std::string page;
};
// The hook is a plain function pointer and can carry no state, so what it records and the page it
// watches are globals. Only one recording can run at a time.
std::vector<Flush> g_flushes;
fs::path g_watched_page;

// Stands in for fsync and takes its picture before the real call, so an entry shows what was
// visible while the data might not yet be on disk. It ends with the real fsync and its result, so
// the writer carries on as usual.
int recording_fsync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    std::error_code ec;
    // Does not follow a link at the watched name, and the error code overload keeps a missing page
    // from throwing inside the hook.
    const bool present = fs::exists(fs::symlink_status(g_watched_page, ec));
    g_flushes.push_back({S_ISDIR(st.st_mode), S_ISDIR(st.st_mode) ? 0 : static_cast<long long>(st.st_size),
                         present ? slurp(g_watched_page) : "<none>"});
    return ::fsync(fd);
}

// Holds the hook for one scope. The destructor removes it but leaves g_flushes filled, so the
// checks can read the list afterwards without their own work being recorded.
struct RecordedFlushes {
    explicit RecordedFlushes(fs::path page) {
        g_watched_page = std::move(page);
        g_flushes.clear();
        nuvrel::base::set_fsync_hook(&recording_fsync);
    }
    ~RecordedFlushes() { nuvrel::base::set_fsync_hook(nullptr); }
};

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted to be comparable.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Every writer of a page file: the bytes are flushed before the name shows them, then the folder.
TEST(PageFileWrites, ContentIsFlushedBeforeTheNameAppearsThenTheFolder) {
    auto clock = clock_at("2024-05-01T09:30:00Z");
    // Set by the prepare step of the trash case and read by its write step, both through a
    // reference, so prepare has to run first.
    std::string trash_id;
    struct Case {
        const char* name;
        std::string page;    // the file written, relative to the vault
        std::string before;  // its bytes before the write
        // Runs before the recording starts, so the flushes of the pages it creates or moves to the
        // trash are not counted.
        std::function<void(const fs::path&)> prepare;
        std::function<bool(const fs::path&)> write;
    } cases[] = {
        {"create", "g/2024-05-01-093000-t.md", "<none>", [](const fs::path&) {},
         [&](const fs::path& v) { return create_new_page(v, "T", "g", "body\n", false, clock).has_value(); }},
        {"replace", "p.md", "old", [](const fs::path& v) { spit(v / "p.md", "old"); },
         [](const fs::path& v) { return replace_page_file(v / "p.md", "new text").has_value(); }},
        {"move", "to/2024-05-01-093000-m.md", "<none>",
         [&](const fs::path& v) { ASSERT_TRUE(create_new_page(v, "M", "from", "moved\n", false, clock)); },
         [&](const fs::path& v) { return move_page_file(v, "from/2024-05-01-093000-m.md", "to", clock).has_value(); }},
        {"restore from the trash", "g/2024-05-01-093000-r.md", "<none>",
         [&](const fs::path& v) {
             ASSERT_TRUE(create_new_page(v, "R", "g", "kept\n", false, clock));
             auto e = move_page_to_trash(v, "g/2024-05-01-093000-r.md", 30, clock);
             ASSERT_TRUE(e) << e.error().to_string();
             trash_id = e->id;
         },
         [&](const fs::path& v) { return restore_trash_entry(v, trash_id, clock).has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        c.prepare(tmp.path());
        {
            RecordedFlushes flushes(tmp / c.page);
            ASSERT_TRUE(c.write(tmp.path()));
        }
        const std::string after = slurp(tmp / c.page);
        ASSERT_FALSE(after.empty());
        // Exactly two flushes are expected, file first and folder second. At the first the file
        // already has its final size while the watched name still shows the earlier state, "old"
        // or no file. At the second the name shows the final bytes.
        ASSERT_EQ(g_flushes.size(), 2u);
        EXPECT_FALSE(g_flushes[0].folder);
        EXPECT_EQ(g_flushes[0].size, static_cast<long long>(after.size()));
        EXPECT_EQ(g_flushes[0].page, c.before);
        EXPECT_TRUE(g_flushes[1].folder);
        EXPECT_EQ(g_flushes[1].page, after);
        for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
            EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
}

TEST(PageFileWrites, AFailedFlushLeavesNoNewPageAndTheOldOneAsItWas) {
    TempDir tmp;
    auto clock = clock_at("2024-05-01T09:30:00Z");
    spit(tmp / "g/p.md", "old");
    {
        // Each fsync fails with EIO while this object lives, which is error 5 in the texts below.
        // Both the replacing and the creating path have to stop before the name changes.
        nuvrel::testing::ScopedFsyncFault fault(EIO);
        auto replaced = replace_page_file(tmp / "g/p.md", "new");
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().to_string(), "I/O error: Input/output error (os error 5)");
        auto created = create_new_page(tmp.path(), "T", "g", "body\n", false, clock);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().to_string(), "I/O error: Input/output error (os error 5)");
    }
    EXPECT_EQ(slurp(tmp / "g/p.md"), "old");
    EXPECT_EQ(entries_of(tmp / "g"), std::vector<std::string>{"p.md"});
}

// A process that dies half way through a page's bytes leaves no page under any name: what it
// left is a hidden temporary that neither the walk nor the next page of that name takes.
TEST(PageFileWrites, ADeathHalfWayThroughLeavesNoPage) {
    TempDir tmp;
    auto clock = clock_at("2024-05-01T09:30:00Z");
    fs::create_directories(tmp / "g");
    // The hook set after the fork changes only the child's memory, so the parent can create pages
    // normally later and has nothing to reset.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Writes half of the bytes and ends the process on the spot. The exit codes tell the paths
        // apart: 9 is the wanted death, 3 a failed write, 0 a call that returned without dying.
        // _exit runs no destructors, so the child neither tidies up its temporary file nor removes
        // the folder the parent still uses.
        nuvrel::base::set_write_hook([](int fd, const void* buf, unsigned long count) -> long {
            if (::write(fd, buf, count / 2) < 0) ::_exit(3);
            ::_exit(9);
        });
        (void)create_new_page(tmp.path(), "Half", "g", std::string(4000, 'x'), false, clock);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 9);

    const auto left = entries_of(tmp / "g");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".2024-05-01-093000-half.md.") && left[0].ends_with(".tmp")) << left[0];
    EXPECT_TRUE(list_vault_pages(tmp.path()).empty());

    // The same title at the same time gets the plain name without "-2", so the leftover does not
    // count as a collision.
    auto again = create_new_page(tmp.path(), "Half", "g", "whole\n", false, clock);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path, "g/2024-05-01-093000-half.md");
    const auto listed = list_vault_pages(tmp.path());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, "g/2024-05-01-093000-half.md");
}
