// Page moves and folder operations: nothing lost, the front matter in step, attachments along.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "pages/folder_ops.hpp"
#include "pages/move.hpp"
#include "pages/page_ops.hpp"
#include "pages/trash.hpp"
#include "pages/vault_files.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"
#include "support/write_faults.hpp"

using nuvrel::testing::slurp;

namespace {

using namespace nuvrel::pages;
namespace fs = std::filesystem;
using nuvrel::testing::TempDir;
using nuvrel::testing::TestClock;

// Body of every .md file below the vault, hidden folders left out, by page id.
std::map<std::string, std::string> bodies_by_id(const fs::path& vault) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(vault); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename().string().starts_with(".")) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && it->path().extension() == ".md") {
            auto p = parse_page_text(slurp(it->path()));
            EXPECT_TRUE(p) << it->path();
            if (p) out[p->meta.id] = p->body;
        }
    }
    return out;
}

std::size_t md_files_in(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".md";
    return n;
}

class MoveFolderTest : public ::testing::Test {
protected:
    Page make(std::string_view title, std::string_view folder, std::string_view body) {
        auto p = create_new_page(dir_.path(), title, folder, body, false, clock_);
        EXPECT_TRUE(p) << p.error().to_string();
        return *p;
    }
    void media(std::string_view folder, std::string_view name, std::string_view bytes) {
        fs::create_directories(dir_ / folder / "_media");
        std::ofstream(dir_ / folder / "_media" / name, std::ios::binary) << bytes;
    }
    TempDir dir_{"nuvrel-move"};
    TestClock clock_;
};

TEST_F(MoveFolderTest, MoveCarriesFrontMatterAndAttachments) {
    auto page = make("Trip", "personal",
                     "![a](_media/a.png) ![a](_media/a.png) [b](_media/missing.pdf) ![c](_media/c.png \"cap\")\n");
    media("personal", "a.png", "PNG");
    media("personal", "c.png", "C");
    clock_.advance(std::chrono::seconds(3));
    auto moved = move_page_file(dir_.path(), page.path, "shared/new", clock_);
    ASSERT_TRUE(moved) << moved.error().to_string();
    const std::string name = fs::path(page.path).filename().string();
    EXPECT_EQ(moved->path, "shared/new/" + name);
    EXPECT_EQ(moved->meta.folder, "shared/new");
    EXPECT_EQ(moved->meta.id, page.meta.id);
    EXPECT_EQ(moved->meta.created_at, page.meta.created_at);
    EXPECT_GT(moved->meta.updated_at.unix_seconds(), page.meta.updated_at.unix_seconds());
    EXPECT_FALSE(fs::exists(dir_ / page.path));
    EXPECT_EQ(slurp(dir_ / "shared/new/_media/a.png"), "PNG");
    EXPECT_TRUE(fs::exists(dir_ / "personal/_media/a.png"));
    EXPECT_FALSE(fs::exists(dir_ / "shared/new/_media/c.png"));  // the caption makes it name no file
    EXPECT_EQ(bodies_by_id(dir_.path()).size(), 1u);
}

TEST_F(MoveFolderTest, MoveNeverLosesAPage) {
    auto a = make("Same", "work", "first\n");
    auto b = make("Same", "archive", "second\n");  // same second, same title: same file name
    ASSERT_EQ(fs::path(a.path).filename(), fs::path(b.path).filename());

    // Into its own folder: it stays where it is.
    auto own = move_page_file(dir_.path(), a.path, "work", clock_);
    ASSERT_TRUE(own) << own.error().to_string();
    EXPECT_EQ(own->path, a.path);
    EXPECT_EQ(md_files_in(dir_ / "work"), 1u);

    // Onto a same-named page: the mover takes the next free name.
    auto onto = move_page_file(dir_.path(), a.path, "archive", clock_);
    ASSERT_TRUE(onto) << onto.error().to_string();
    EXPECT_NE(onto->path, b.path);
    EXPECT_TRUE(onto->path.ends_with("-2.md")) << onto->path;
    auto all = bodies_by_id(dir_.path());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[a.meta.id], "first\n");
    EXPECT_EQ(all[b.meta.id], "second\n");
    EXPECT_EQ(md_files_in(dir_ / "archive"), 2u);
}

TEST_F(MoveFolderTest, MoveRefusals) {
    auto page = make("P", "work", "x\n");
    struct Case {
        std::string path, folder, error;
    } cases[] = {
        {page.path, "work/.archive", "invalid folder name: invalid segment in path: .archive"},
        {page.path, "", "invalid folder name: path cannot be empty"},
        {page.path, "/abs", "invalid folder name: invalid folder path: /abs"},
        {"work/none.md", "shared", "page not found: work/none.md"},
        {"../x.md", "shared", "page not found: ../x.md"},
        {".securenotes/config.md", "shared", "page not found: .securenotes/config.md"},
    };
    for (const auto& c : cases) {
        auto r = move_page_file(dir_.path(), c.path, c.folder, clock_);
        ASSERT_FALSE(r) << c.path << " " << c.folder;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_TRUE(fs::exists(dir_ / page.path));
}

TEST_F(MoveFolderTest, FailedRemovalOfTheOldFileTakesTheCopyBack) {
    auto page = make("P", "locked", "x\n");
    // Root ignores folder permissions, so the move runs as an ordinary user in a child.
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(dir_.path().c_str(), kNobody, kNobody), 0);
        for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
            ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
    }
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(10);
        auto r = move_page_file(dir_.path(), page.path, "open", clock_);
        if (r) ::_exit(11);
        if (!r.error().to_string().starts_with("I/O error: ")) ::_exit(12);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    fs::permissions(dir_ / "locked", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(dir_ / page.path));
    EXPECT_EQ(md_files_in(dir_ / "open"), 0u);
}

TEST_F(MoveFolderTest, CreateFolder) {
    auto r = create_folder_dir(dir_.path(), "  Work \t");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "Work");
    EXPECT_TRUE(fs::is_directory(dir_ / "Work"));
    EXPECT_EQ(create_folder_dir(dir_.path(), "Work").error().to_string(), "folder already exists: Work");
    std::ofstream(dir_ / "afile") << "x";
    EXPECT_EQ(create_folder_dir(dir_.path(), " afile").error().to_string(), "folder already exists: afile");
    ASSERT_TRUE(create_folder_dir(dir_.path(), "a/b/c"));
    EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
    EXPECT_EQ(create_folder_dir(dir_.path(), "a/../x").error().to_string(),
              "invalid folder name: invalid segment in path: ..");
}

// A folder is written as it was checked, so blanks around it or its segments never make a
// look-alike folder beside the real one.
TEST_F(MoveFolderTest, EveryWriterUsesTheCheckedFolder) {
    auto page = create_new_page(dir_.path(), "P", " ai/memory /b ", "x\n", false, clock_);
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(page->meta.folder, "ai/memory/b");
    EXPECT_TRUE(page->path.starts_with("ai/memory/b/")) << page->path;
    auto moved = move_page_file(dir_.path(), page->path, " keep / sub ", clock_);
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(moved->meta.folder, "keep/sub");
    EXPECT_TRUE(moved->path.starts_with("keep/sub/")) << moved->path;
    EXPECT_EQ(parse_page_text(slurp(dir_ / moved->path))->meta.folder, "keep/sub");
    ASSERT_TRUE(create_folder_dir(dir_.path(), " made / here"));
    EXPECT_TRUE(fs::is_directory(dir_ / "made/here"));
    EXPECT_FALSE(rename_folder_on_disk(dir_.path(), "keep/sub", "kept\t/sub"));
    ASSERT_TRUE(rename_folder_on_disk(dir_.path(), "keep /sub", " kept / sub\t"));
    EXPECT_TRUE(fs::is_directory(dir_ / "kept/sub"));
    FolderDeletion done;
    ASSERT_TRUE(delete_folder_pages(dir_.path(), " kept", "move_pages: ai / memory/b ", 30, done, clock_));
    ASSERT_EQ(done.moved.size(), 1u);
    EXPECT_EQ(done.moved[0].meta.folder, "ai/memory/b");
    EXPECT_TRUE(fs::exists(dir_ / done.moved[0].path)) << done.moved[0].path;
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(dir_.path()))
        if (!e.path().filename().string().starts_with(".")) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"ai", "keep", "made"}));
    std::vector<std::string> memory;
    for (const auto& e : fs::directory_iterator(dir_ / "ai")) memory.push_back(e.path().filename().string());
    EXPECT_EQ(memory, std::vector<std::string>{"memory"});
}

TEST_F(MoveFolderTest, RenameFolder) {
    auto top = make("Top", "a", "t\n");
    auto sub = make("Sub", "a/sub", "s\n");
    fs::create_directories(dir_ / "general/old");
    fs::create_directories(dir_ / "generalx");
    struct Case {
        const char* from;
        const char* to;
        const char* error;
    } refused[] = {
        {"general", "g2", "cannot modify default folder"},
        {" general/old ", "g2", "cannot modify default folder"},
        {"nope", "b", "folder not found: nope"},
        {"a", "generalx", "folder already exists: generalx"},
        {"a", "a/inner", "invalid folder name: cannot move a folder into itself: a/inner"},
    };
    for (const auto& c : refused) {
        auto r = rename_folder_on_disk(dir_.path(), c.from, c.to);
        ASSERT_FALSE(r) << c.from;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_FALSE(fs::exists(dir_ / "a/inner"));
    ASSERT_TRUE(rename_folder_on_disk(dir_.path(), "generalx", "gx"));

    auto r = rename_folder_on_disk(dir_.path(), " a ", "b/c");
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 2u);
    const std::string top_name = fs::path(top.path).filename().string();
    const std::string sub_name = fs::path(sub.path).filename().string();
    auto t = load_page(dir_.path(), "b/c/" + top_name);
    auto s = load_page(dir_.path(), "b/c/sub/" + sub_name);
    ASSERT_TRUE(t && s);
    EXPECT_EQ(t->meta.folder, "b/c");
    EXPECT_EQ(s->meta.folder, "b/c/sub");
    EXPECT_EQ(t->meta.updated_at, top.meta.updated_at);
    for (const auto& rp : *r) EXPECT_TRUE(rp.rewritten);
}

TEST_F(MoveFolderTest, DeleteFolderMovingPagesLosesNone) {
    // Two pages of the same file name in the folder and its subfolder, and one in the target.
    auto a = make("Clash", "old", "a\n");
    auto b = make("Clash", "old/deep", "b\n");
    auto c = make("Clash", "archive", "c\n");
    auto d = make("Other", "old", "d ![i](_media/i.png)\n");
    media("old", "i.png", "IMG");
    std::ofstream(dir_ / "old" / "notes.txt") << "not a page";

    FolderDeletion done;
    auto r = delete_folder_pages(dir_.path(), "old", "move_pages:archive", 30, done, clock_);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(fs::exists(dir_ / "old"));
    EXPECT_EQ(md_files_in(dir_ / "archive"), 4u);
    EXPECT_EQ(done.moved.size(), 3u);
    auto all = bodies_by_id(dir_.path());
    EXPECT_EQ(all.size(), 4u);
    for (const auto& p : {a, b, c}) EXPECT_EQ(all.count(p.meta.id), 1u);
    for (const auto& m : done.moved) {
        EXPECT_EQ(m.meta.folder, "archive");
        EXPECT_TRUE(fs::exists(dir_ / m.path)) << m.path;
    }
    EXPECT_EQ(slurp(dir_ / "archive/_media/i.png"), "IMG");
    (void)d;
}

TEST_F(MoveFolderTest, DeleteFolderRefusals) {
    make("P", "old", "x\n");
    make("Q", "old/inner", "y\n");
    fs::create_directories(dir_ / "general/old");
    struct Case {
        const char* name;
        const char* action;
        const char* error;
    } cases[] = {
        {" general ", "delete_pages", "cannot modify default folder"},
        {"missing", "delete_pages", "folder not found: missing"},
        {"old", "delete_page", "invalid folder name: unknown action: delete_page"},
        {"old", "move_pages:", "invalid folder name: path cannot be empty"},
        {"old", "move_pages:old", "invalid folder name: cannot move pages into the folder being deleted: old"},
        {"old", "move_pages:old/inner",
         "invalid folder name: cannot move pages into the folder being deleted: old/inner"},
    };
    for (const auto& c : cases) {
        FolderDeletion done;
        auto r = delete_folder_pages(dir_.path(), c.name, c.action, 30, done, clock_);
        ASSERT_FALSE(r) << c.name << " " << c.action;
        EXPECT_EQ(r.error().to_string(), c.error);
        EXPECT_TRUE(done.moved.empty() && done.trashed_ids.empty());
    }
    EXPECT_EQ(bodies_by_id(dir_.path()).size(), 2u);
    // A sibling whose name merely begins like the folder is a fine target.
    FolderDeletion done;
    ASSERT_TRUE(delete_folder_pages(dir_.path(), "old", "move_pages:older", 30, done, clock_));
    EXPECT_EQ(md_files_in(dir_ / "older"), 2u);
    FolderDeletion sub;
    EXPECT_TRUE(delete_folder_pages(dir_.path(), "general/old", "delete_pages", 30, sub, clock_));
}

TEST_F(MoveFolderTest, DeleteFolderToTrash) {
    auto a = make("A", "old", "a\n");
    auto b = make("B", "old/deep", "b\n");
    media("old", "x.png", "X");
    FolderDeletion done;
    ASSERT_TRUE(delete_folder_pages(dir_.path(), "old", "delete_pages", 30, done, clock_));
    EXPECT_FALSE(fs::exists(dir_ / "old"));
    std::sort(done.trashed_ids.begin(), done.trashed_ids.end());
    std::vector<std::string> want{a.meta.id, b.meta.id};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(done.trashed_ids, want);
    auto trash = list_trash_entries(dir_.path(), 30);
    ASSERT_TRUE(trash);
    EXPECT_EQ(trash->size(), 2u);
}

TEST_F(MoveFolderTest, FolderListing) {
    for (const char* d : {"beta", "Archive", "Beta2", "work/projects", ".private/x", "work/_media/y", "_media"})
        fs::create_directories(dir_ / d);
    // Beside them, what is no folder of the vault: pages and other files, links to folders.
    make("Page", "work", "text\n");
    std::ofstream(dir_ / "notes", std::ios::binary) << "a file named like a folder";
    std::ofstream(dir_ / "work/projects/plan.md", std::ios::binary) << "plan\n";
    fs::create_directory_symlink(dir_ / "beta", dir_ / "linked");
    fs::create_directory_symlink("../Archive", dir_ / "work/archive-link");
    auto r = collect_folder_names(dir_.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::string>{"Archive", "beta", "Beta2", "work", "work/projects"}));
    // A name that is not UTF-8 is listed with replacement characters, so the reply stays valid JSON.
    fs::create_directories(dir_ / "zz\xff");
    r = collect_folder_names(dir_.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->back(), "zz\xEF\xBF\xBD");
}

// A subfolder swapped with a link to an outside tree while the folders are listed: the list names
// the vault's folders only, never one of the outside tree's.
TEST_F(MoveFolderTest, FolderListingNeverEntersASubfolderFlippedToALink) {
    TempDir outside{"nuvrel-outside"};
    fs::create_directories(outside / "sub/stranger");
    fs::create_directories(dir_ / "w/sub/own");
    fs::create_directory_symlink(outside / "sub", dir_ / "w/sub-link");
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        while (!stop)
            (void)::renameat2(AT_FDCWD, (dir_ / "w/sub").c_str(), AT_FDCWD, (dir_ / "w/sub-link").c_str(),
                              RENAME_EXCHANGE);
    });
    const struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            t.join();
        }
    } join{stop, flipper};
    for (int round = 0; round < 2000; ++round) {
        auto r = collect_folder_names(dir_.path());
        ASSERT_TRUE(r) << r.error().to_string();
        for (const auto& name : *r) ASSERT_NE(name, "w/sub/stranger") << "round " << round;
    }
}

}  // namespace

namespace {

// Every file below `dir` with its bytes, for telling that nothing changed.
std::map<std::string, std::string> tree_bytes(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = slurp(e.path());
    return out;
}

// Links inside the vault that lead into its private folders: no page or folder operation goes
// through them, and the listing shows neither.
TEST_F(MoveFolderTest, LinksIntoDotFoldersAreNeverFollowed) {
    fs::create_directories(dir_ / ".git/objects/ab");
    std::ofstream(dir_ / ".git/objects/ab/cd", std::ios::binary) << "object";
    fs::create_directories(dir_ / ".securenotes/index");
    std::ofstream(dir_ / ".securenotes/vault.key", std::ios::binary) << "key";
    fs::create_directories(dir_ / "personal");
    fs::create_directory_symlink("../.git", dir_ / "personal/g");
    fs::create_directory_symlink("../.securenotes", dir_ / "personal/s");
    auto page = make("Work", "work", "text\n");
    const auto git_before = tree_bytes(dir_ / ".git");
    const auto private_before = tree_bytes(dir_ / ".securenotes");

    FolderDeletion done;
    EXPECT_FALSE(delete_folder_pages(dir_.path(), "personal/g/objects", "delete_pages", 30, done, clock_));
    EXPECT_FALSE(delete_folder_pages(dir_.path(), "personal/g", "delete_pages", 30, done, clock_));
    EXPECT_FALSE(delete_folder_pages(dir_.path(), "work", "move_pages:personal/s", 30, done, clock_));
    EXPECT_FALSE(rename_folder_on_disk(dir_.path(), "personal/s/index", "moved"));
    EXPECT_FALSE(rename_folder_on_disk(dir_.path(), "work", "personal/s/work"));
    EXPECT_FALSE(create_folder_dir(dir_.path(), "personal/s/new"));
    EXPECT_FALSE(create_new_page(dir_.path(), "X", "personal/s", "x", false, clock_));
    EXPECT_FALSE(move_page_file(dir_.path(), page.path, "personal/s", clock_));
    EXPECT_FALSE(move_page_file(dir_.path(), page.path, "personal/g/objects", clock_));

    EXPECT_EQ(tree_bytes(dir_ / ".git"), git_before);
    EXPECT_EQ(tree_bytes(dir_ / ".securenotes"), private_before);
    EXPECT_TRUE(fs::exists(dir_ / page.path));
    auto folders = collect_folder_names(dir_.path());
    ASSERT_TRUE(folders);
    EXPECT_EQ(*folders, (std::vector<std::string>{"personal", "work"}));
}

// An attachment folder that is a link to the private folder: the move copies nothing from it.
TEST_F(MoveFolderTest, MediaOutsideTheRealAttachmentFolderIsNotCopied) {
    fs::create_directories(dir_ / ".securenotes");
    std::ofstream(dir_ / ".securenotes/vault.key", std::ios::binary) << "key";
    std::ofstream(dir_ / ".securenotes/config.json", std::ios::binary) << "{}";
    fs::create_directories(dir_ / "personal");
    fs::create_directory_symlink("../.securenotes", dir_ / "personal/_media");
    auto page = make("Leak", "personal", "![k](_media/vault.key) [c](_media/config.json)\n");
    auto moved = move_page_file(dir_.path(), page.path, "shared", clock_);
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_FALSE(fs::exists(dir_ / "shared/_media/vault.key"));
    EXPECT_FALSE(fs::exists(dir_ / "shared/_media/config.json"));

    // A file in _media that links elsewhere in the vault is no attachment either, and a link
    // waiting in the new _media is not written through.
    std::ofstream(dir_ / "secret.txt", std::ios::binary) << "s";
    media("work", "real.png", "R");
    fs::create_symlink("../../secret.txt", dir_ / "work/_media/linked.png");
    fs::create_directories(dir_ / "archive/_media");
    fs::create_symlink("../../secret.txt", dir_ / "archive/_media/real.png");
    auto other = make("Pics", "work", "![r](_media/real.png) ![l](_media/linked.png)\n");
    ASSERT_TRUE(move_page_file(dir_.path(), other.path, "archive", clock_));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "archive/_media/linked.png")));
    EXPECT_EQ(slurp(dir_ / "secret.txt"), "s");
    auto third = make("Pics2", "work", "![r](_media/real.png)\n");
    ASSERT_TRUE(move_page_file(dir_.path(), third.path, "shared", clock_));
    EXPECT_EQ(slurp(dir_ / "shared/_media/real.png"), "R");
}

// Both folders of a move swapped for links to outside folders once the move has opened them
// (at its first write): the page lands in the folder it opened, the old file goes from the folder
// it was read from, its attachments follow it there, and nothing outside is written or removed,
// whether the page came by its path or by a walk.
TEST_F(MoveFolderTest, AMoveWorksOnTheFoldersItOpenedWhereverTheirPathsLeadSince) {
    const fs::path vault = dir_.path();
    TempDir outside{"nuvrel-outside"};
    for (const bool walked : {false, true}) {
        SCOPED_TRACE(walked ? "found by a walk" : "by its page path");
        const std::string from = walked ? "walk-from" : "path-from", to = walked ? "walk-to" : "path-to";
        auto page = make("Swapped", from, "![a](_media/a.png)\n");
        media(from, "a.png", "PNG");
        fs::create_directories(vault / to);
        const std::string name = fs::path(page.path).filename().string();
        fs::create_directories(outside / from / "_media");
        fs::create_directories(outside / to / "_media");
        std::ofstream(outside / from / name) << "outside page";
        std::ofstream(outside / from / "_media/a.png") << "outside media";
        const auto outside_before = tree_bytes(outside.path());
        const nuvrel::testing::ScopedFirstWrite swap([&] {
            for (const std::string& f : {from, to}) {
                fs::rename(vault / f, vault / (f + "-moved"));
                fs::create_directory_symlink(outside / f, vault / f);
            }
        });
        auto moved = walked ? move_page_file_at(vault, vault / page.path, page.path, to, clock_)
                            : move_page_file(vault, page.path, to, clock_);
        ASSERT_TRUE(moved) << moved.error().to_string();
        EXPECT_FALSE(swap.pending()) << "the move wrote nothing";
        EXPECT_EQ(moved->path, to + "/" + name);
        EXPECT_EQ(tree_bytes(outside.path()), outside_before);
        EXPECT_FALSE(fs::exists(vault / (from + "-moved") / name));
        const auto landed = parse_page_text(slurp(vault / (to + "-moved") / name));
        ASSERT_TRUE(landed);
        EXPECT_EQ(landed->meta.id, page.meta.id);
        EXPECT_EQ(landed->meta.folder, to);
        EXPECT_EQ(slurp(vault / (to + "-moved") / "_media/a.png"), "PNG");
    }
}

// A folder on the way flipped between the vault's folder and a link to an outside folder of the
// same shape while folders are made and renamed below it: each operation either works in the
// vault's folder or is refused, and the outside folder is never changed.
TEST_F(MoveFolderTest, FolderOperationsNeverReachThroughAFolderFlippedToALink) {
    const fs::path vault = dir_.path();
    TempDir outside{"nuvrel-outside"};
    constexpr int kRounds = 300;
    for (int i = 0; i < kRounds; ++i) {
        fs::create_directories(vault / "p" / fmt::format("a-{}", i));
        fs::create_directories(outside / "p" / fmt::format("a-{}", i));
    }
    std::ofstream(outside / "p/a-0/page.md") << "outside";
    const auto names = [](const fs::path& d) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(d)) out.push_back(e.path().lexically_relative(d));
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto outside_before = names(outside.path());
    // Swapped in one step, so that the name is never missing.
    fs::create_directory_symlink(outside / "p", vault / "p-link");
    const auto flip = [&] {
        return ::renameat2(AT_FDCWD, (vault / "p").c_str(), AT_FDCWD, (vault / "p-link").c_str(), RENAME_EXCHANGE);
    };
    ASSERT_EQ(flip(), 0) << std::strerror(errno);
    ASSERT_EQ(flip(), 0);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        while (!stop) (void)flip();
    });
    for (int i = 0; i < kRounds; ++i) {
        (void)create_folder_dir(vault, fmt::format("p/new-{}", i));
        (void)rename_folder_on_disk(vault, fmt::format("p/a-{}", i), fmt::format("p/b-{}", i));
    }
    stop = true;
    flipper.join();
    if (fs::is_symlink(vault / "p")) ASSERT_EQ(flip(), 0);
    EXPECT_EQ(names(outside.path()), outside_before);
}

// The folder above the one being deleted swapped for a link to an outside folder of the same
// shape once its page has been opened (at the page's first write): the page goes as asked, the
// folder that was checked goes from where it was, and nothing outside is removed.
TEST_F(MoveFolderTest, DeletingAFolderRemovesTheOneItOpenedWhereverItsPathLeadsSince) {
    const fs::path vault = dir_.path();
    TempDir outside{"nuvrel-outside"};
    for (const std::string action : {"delete_pages", "move_pages:kept"}) {
        SCOPED_TRACE(action);
        fs::remove_all(vault / "d-moved");
        make("Doomed", "d/x", "text\n");
        std::ofstream(vault / "d/x/notes.txt") << "left";
        fs::create_directories(outside / "d/x/inner");
        std::ofstream(outside / "d/x/inner/keep.txt") << "outside";
        const auto outside_before = tree_bytes(outside.path());
        const nuvrel::testing::ScopedFirstWrite swap([&] {
            fs::rename(vault / "d", vault / "d-moved");
            fs::create_directory_symlink(outside / "d", vault / "d");
        });
        FolderDeletion done;
        auto r = delete_folder_pages(vault, "d/x", action, 30, done, clock_);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_FALSE(swap.pending()) << "the deletion wrote nothing";
        EXPECT_EQ(tree_bytes(outside.path()), outside_before);
        EXPECT_FALSE(fs::exists(vault / "d-moved/x"));
        EXPECT_EQ(done.moved.size() + done.trashed_ids.size(), 1u);
        fs::remove(vault / "d");
    }
    EXPECT_EQ(md_files_in(vault / "kept"), 1u);
}

// The tree walk with both subfolders swapped for links to outside folders as it lists its first
// name (inside one of them): the folder it is in goes on from what it opened, the other is
// neither entered nor listed, and no name from outside comes.
TEST_F(MoveFolderTest, TheTreeWalkListsOnlyWhatItOpened) {
    const fs::path vault = dir_.path();
    TempDir outside{"nuvrel-outside"};
    for (const char* sub : {"one", "two"}) {
        fs::create_directories(vault / "t" / sub);
        fs::create_directories(outside / sub);
        for (const char* file : {"a.md", "b.md"}) std::ofstream(vault / "t" / sub / file) << "in";
        std::ofstream(outside / sub / "outside.md") << "out";
        fs::create_directory_symlink(outside / sub, vault / (std::string(sub) + "-link"));
    }
    const nuvrel::base::FileHandle root(::open((vault / "t").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> listed;
    const int failed = walk_open_tree(root.fd(), "t", [&](const TreeEntry& e) {
        if (listed.empty())
            for (const char* sub : {"one", "two"})
                EXPECT_EQ(::renameat2(AT_FDCWD, (vault / "t" / sub).c_str(), AT_FDCWD,
                                      (vault / (std::string(sub) + "-link")).c_str(), RENAME_EXCHANGE),
                          0);
        listed.push_back(e.relative + (e.link ? " (link)" : ""));
        return true;
    });
    EXPECT_EQ(failed, 0);
    std::sort(listed.begin(), listed.end());
    const std::vector<std::string> one_first{"t/one/a.md", "t/one/b.md", "t/two (link)"};
    const std::vector<std::string> two_first{"t/one (link)", "t/two/a.md", "t/two/b.md"};
    EXPECT_TRUE(listed == one_first || listed == two_first) << ::testing::PrintToString(listed);
}

// The folder walks of a rename and of a deletion, with a folder below the one walked swapped for
// a link to an outside folder holding a page of its own: at the walk's first write, and to and
// fro all the while. No page outside is listed, rewritten, moved or trashed, and the outside
// folder is never changed; the operation works in the vault or is refused.
TEST_F(MoveFolderTest, FolderWalksNeverEnterASubfolderFlippedToALink) {
    const fs::path vault = dir_.path();
    TempDir outside{"nuvrel-outside"};
    auto stranger = create_new_page(outside.path(), "Outside", "sub", "not the vault's\n", false, clock_);
    ASSERT_TRUE(stranger);
    std::ofstream(outside / "sub/keep.txt") << "outside";
    const auto outside_before = tree_bytes(outside.path());
    fs::create_directories(vault / "w");
    fs::create_directory_symlink(outside / "sub", vault / "w/sub-link");
    // The subfolder wherever the walked folder is now, swapped with the link in one step.
    const auto flip = [&] {
        for (const char* at : {"w/a/sub", "w/b/sub"})
            if (::renameat2(AT_FDCWD, (vault / at).c_str(), AT_FDCWD, (vault / "w/sub-link").c_str(),
                            RENAME_EXCHANGE) == 0)
                return true;
        return false;
    };
    // Each walk, answering the ids of the pages it touched.
    struct Walk {
        const char* name;
        std::function<std::vector<std::string>()> run;
    };
    const std::vector<Walk> walks = {
        {"rename",
         [&] {
             std::vector<std::string> ids;
             if (auto r = rename_folder_on_disk(vault, "w/a", "w/b"))
                 for (const auto& p : *r) ids.push_back(p.page.meta.id);
             return ids;
         }},
        {"delete, pages to the trash",
         [&] {
             FolderDeletion done;
             (void)delete_folder_pages(vault, "w/a", "delete_pages", 30, done, clock_);
             return done.trashed_ids;
         }},
        {"delete, pages moved",
         [&] {
             FolderDeletion done;
             (void)delete_folder_pages(vault, "w/a", "move_pages:kept", 30, done, clock_);
             std::vector<std::string> ids;
             for (const auto& p : done.moved) ids.push_back(p.meta.id);
             return ids;
         }},
    };
    const auto fresh = [&] {
        // The vault's subfolder back in its place, or gone with its folder and the link made again.
        if (!fs::is_symlink(vault / "w/sub-link") && !flip()) {
            fs::remove_all(vault / "w/sub-link");
            fs::create_directory_symlink(outside / "sub", vault / "w/sub-link");
        }
        for (const char* at : {"w/a", "w/b", "kept"}) fs::remove_all(vault / at);
        make("Top", "w/a", "top\n");
        make("Inner", "w/a/sub", "inner\n");
    };
    for (const Walk& walk : walks) {
        SCOPED_TRACE(walk.name);
        for (const bool at_first_write : {true, false}) {
            for (int round = 0; round < (at_first_write ? 1 : 100); ++round) {
                fresh();
                std::vector<std::string> touched;
                if (at_first_write) {
                    const nuvrel::testing::ScopedFirstWrite swap([&] { EXPECT_TRUE(flip()); });
                    touched = walk.run();
                } else {
                    std::atomic<bool> stop{false};
                    std::thread flipper([&] {
                        while (!stop) (void)flip();
                    });
                    touched = walk.run();
                    stop = true;
                    flipper.join();
                }
                EXPECT_EQ(std::count(touched.begin(), touched.end(), stranger->meta.id), 0);
                ASSERT_EQ(tree_bytes(outside.path()), outside_before) << "round " << round;
            }
        }
    }
}

}  // namespace
