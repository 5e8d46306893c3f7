#include "pages/vault_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

using nuvrel::testing::slurp;
using nuvrel::testing::spit;

using namespace nuvrel::pages;
namespace fs = std::filesystem;
using nuvrel::testing::TempDir;
using nuvrel::testing::TestClock;

namespace {

TestClock clock_at(const char* rfc3339) {
    return TestClock(UtcDateTime::parse_rfc3339(rfc3339)->time_point());
}

}  // namespace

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
    };
    for (const auto& c : cases) EXPECT_EQ(slugify_title(c.title), c.slug) << c.title;
    EXPECT_EQ(slugify_title(std::string(70, 'a')), std::string(60, 'a'));
    // The cut comes after the trailing hyphen is removed, so a cut slug may end with one.
    EXPECT_EQ(slugify_title(std::string(59, 'a') + " bcd"), std::string(59, 'a') + "-");
    EXPECT_FALSE(slugify_title("😀").empty());
}

TEST(PageFileName, TimeSlugAndExtension) {
    auto t = *UtcDateTime::parse_rfc3339("2024-05-01T11:30:00.999+02:00");
    EXPECT_EQ(page_file_name("Bank Login — Ümlaut", t), "2024-05-01-093000-bank-login-umlaut.md");
    EXPECT_EQ(page_file_name("!!!", t), "2024-05-01-093000-.md");
}

TEST(IsPageFileName, ExtensionRules) {
    EXPECT_TRUE(is_page_file_name("a.md"));
    EXPECT_TRUE(is_page_file_name("a.b.md"));
    EXPECT_FALSE(is_page_file_name("Notes.MD"));
    EXPECT_FALSE(is_page_file_name(".md"));
    EXPECT_FALSE(is_page_file_name("a.md.tmp"));
    EXPECT_FALSE(is_page_file_name("md"));
}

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
    for (const char* ok :
         {"general", " spaced ", "a/b c/d", "ai/memory", "x..y", "media", "x_media", "_media_", "_Media"})
        EXPECT_TRUE(validate_folder_path(ok)) << ok;
}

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
    fs::create_directory_symlink(tmp / "outside", vault / "link");
    fs::create_directory_symlink(vault / "a", vault / "inner");

    auto ok = resolve_vault_relative_path(vault, "a/b/c/new.md");
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(*ok, vault / "a/b/c/new.md");
    EXPECT_TRUE(resolve_vault_relative_path(vault, "inner/x.md"));
    EXPECT_TRUE(resolve_vault_relative_path(vault, "..x"));
    EXPECT_TRUE(resolve_vault_relative_path(vault, ""));

    for (const char* bad : {"a/../b", "..", "a\\..\\b", "link/x.md", "link", "/etc/passwd"}) {
        auto r = resolve_vault_relative_path(vault, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().to_string(), std::string("page not found: ") + bad);
    }
    // The real location decides: a link into a dot folder of the vault is refused wherever
    // it sits on the way, and so is a control character or a link that leads nowhere.
    fs::create_directories(vault / ".git/objects");
    fs::create_directories(vault / ".securenotes/index");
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

    auto missing_vault = resolve_vault_relative_path(tmp / "nope", "a.md");
    ASSERT_FALSE(missing_vault);
    EXPECT_EQ(missing_vault.error().kind(), PageErrorKind::Io);
}

TEST(CreateNewPage, WritesTheFileAndNumbersCollisions) {
    TempDir tmp;
    auto clock = clock_at("2024-05-01T09:30:00Z");
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        auto p = create_new_page(tmp.path(), "Title", "general/sub", "Body " + std::to_string(i), false, clock);
        ASSERT_TRUE(p) << p.error().to_string();
        paths.push_back(p->path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"general/sub/2024-05-01-093000-title.md",
                                               "general/sub/2024-05-01-093000-title-2.md",
                                               "general/sub/2024-05-01-093000-title-3.md"}));
    auto back = parse_page_text(slurp(tmp / paths[2]));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body, "Body 2");
    EXPECT_EQ(back->meta.folder, "general/sub");
    EXPECT_EQ(back->meta.created_at.to_rfc3339(), "2024-05-01T09:30:00Z");
    EXPECT_EQ(back->meta.id.size(), 36u);
    EXPECT_EQ(back->meta.id[14], '4');
    EXPECT_NE(std::string("89ab").find(back->meta.id[19]), std::string::npos);

    // A folder of the chosen name is also taken.
    fs::create_directories(tmp / "f/2024-05-01-093000-.md");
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

TEST(CreateNewPage, PagesCreatedAtOnceNeverReplaceEachOther) {
    TempDir tmp;
    auto clock = clock_at("2024-05-01T09:30:00Z");
    constexpr int kThreads = 8, kEach = 10;
    std::vector<std::jthread> threads;
    std::vector<std::vector<std::string>> made(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto p =
                    create_new_page(tmp.path(), "Same", "race", "from " + std::to_string(t * 100 + i), false, clock);
                if (p) made[t].push_back(p->path);
            }
        });
    threads.clear();
    std::set<std::string> bodies, paths;
    for (const auto& v : made)
        for (const auto& path : v) {
            paths.insert(path);
            auto back = parse_page_text(slurp(tmp / path));
            ASSERT_TRUE(back) << path;
            bodies.insert(back->body);
        }
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(SetPageTags, ReplacesTagsAndStampsTheTime) {
    TempDir tmp;
    auto clock = clock_at("2024-05-01T09:30:00Z");
    auto page = create_new_page(tmp.path(), "T", "g", "\n\nbody\n", false, clock);
    ASSERT_TRUE(page);
    clock.advance(std::chrono::seconds{5});

    auto tagged = set_page_tags(tmp.path(), page->path, {"x", "x", " y "}, clock);
    ASSERT_TRUE(tagged) << tagged.error().to_string();
    EXPECT_EQ(tagged->meta.tags, (std::vector<std::string>{"x", "x", " y "}));
    EXPECT_EQ(tagged->meta.updated_at.to_rfc3339(), "2024-05-01T09:30:05Z");
    EXPECT_EQ(tagged->meta.created_at.to_rfc3339(), "2024-05-01T09:30:00Z");
    const std::string text = slurp(tmp / page->path);
    EXPECT_NE(text.find("tags:\n- x\n- x\n- ' y '\n"), std::string::npos) << text;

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
    EXPECT_EQ(entries, 2u);

    auto nofolder = replace_page_file(tmp / "missing/p.md", "x");
    ASSERT_FALSE(nofolder);
    EXPECT_EQ(nofolder.error().to_string(), "I/O error: No such file or directory (os error 2)");
}
