// A commit's tree made by putting new ids into the last tree's bytes: the same tree as the
// library's update for every change of a file's content or mode, read by git (fsck, the objects
// inflated), and none where a change adds, removes or turns a path into another kind.
#include "history/tree_update.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "history/git_raii.hpp"
#include "vault_repo.hpp"

namespace nuvrel::history {
namespace {

using namespace detail;

struct Update {
    std::string path;
    git_filemode_t mode = GIT_FILEMODE_BLOB;
    git_tree_update_t action = GIT_TREE_UPDATE_UPSERT;
};

// The library's update of `base` by `updates`, in hex.
std::string library_tree(git_repository* repo, const git_oid& base, const std::vector<git_tree_update>& updates) {
    git_tree* base_tree = nullptr;
    if (git_tree_lookup(&base_tree, repo, &base) != 0) return "no base tree";
    const Tree held{base_tree};
    git_oid library;
    if (git_tree_create_updated(&library, repo, base_tree, updates.size(), updates.data()) != 0) return "no update";
    char hex[GIT_OID_HEXSZ + 1];
    return git_oid_tostr(hex, sizeof hex, &library);
}

std::string hex_of(const git_oid& id) {
    char hex[GIT_OID_HEXSZ + 1];
    return git_oid_tostr(hex, sizeof hex, &id);
}

TEST(TreeUpdate, GivesTheLibrarysTreeForChangedFilesAndNoneForOtherChanges) {
    struct Case {
        std::string what;
        std::vector<Update> updates;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"a file at the top", {{"top.md"}}, true},
        {"a file in a folder", {{"notes/b.md"}}, true},
        {"files of one folder and of others", {{"notes/a.md"}, {"notes/c.md"}, {"work/deep/x.md"}, {"top.md"}}, true},
        {"a file three folders down", {{"work/deep/er/y.md"}}, true},
        {"a file made executable", {{"notes/a.md", GIT_FILEMODE_BLOB_EXECUTABLE}}, true},
        {"a file made a link", {{"notes/c.md", GIT_FILEMODE_LINK}}, true},
        {"a new file", {{"notes/new.md"}}, false},
        {"a new folder", {{"fresh/one.md"}}, false},
        {"a removed file", {{"notes/a.md", GIT_FILEMODE_BLOB, GIT_TREE_UPDATE_REMOVE}}, false},
        {"a folder where a file was", {{"top.md/inner.md"}}, false},
        {"a file where a folder was", {{"work/deep"}}, false},
        {"the same file twice", {{"notes/a.md"}, {"notes/a.md"}}, false},
        {"a changed file beside a new one", {{"notes/a.md"}, {"notes/new.md"}}, false},
    };
    for (const auto& c : cases) {
        test::VaultRepo v;
        v.write("top.md", "top");
        for (int i = 0; i < 40; ++i)
            v.write("notes/" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i / 26) + ".md",
                    "note " + std::to_string(i));
        v.write("notes/a.md", "a");
        v.write("notes/b.md", "b");
        v.write("notes/c.md", "c");
        v.write("work/deep/x.md", "x");
        v.write("work/deep/er/y.md", "y");
        v.write("work/z.md", "z");
        v.git_ok("add -A");
        v.git_ok("commit -qm base");
        const std::string base_hex = test::VaultRepo::trim(v.git_ok("rev-parse HEAD^{tree}"));

        ensure_libgit2();
        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, v.path().c_str()), 0);
        const Repo repo{raw};
        git_oid base;
        ASSERT_EQ(git_oid_fromstr(&base, base_hex.c_str()), 0);
        std::vector<git_tree_update> updates;
        for (std::size_t i = 0; i < c.updates.size(); ++i) {
            const std::string content = c.what + " " + std::to_string(i);
            git_tree_update u{};
            ASSERT_EQ(git_blob_create_from_buffer(&u.id, repo.get(), content.data(), content.size()), 0);
            u.action = c.updates[i].action;
            u.filemode = c.updates[i].mode;
            u.path = c.updates[i].path.c_str();
            updates.push_back(u);
        }
        TreeBytes kept;
        // Twice: the second time from the trees kept.
        for (int round = 0; round < 2; ++round) {
            const auto ours = replace_in_tree(repo.get(), base, updates, kept);
            ASSERT_EQ(ours.has_value(), c.replaced) << c.what;
            if (!ours) continue;
            EXPECT_EQ(hex_of(*ours), library_tree(repo.get(), base, updates)) << c.what;
            // git reads every tree written, down to the files.
            v.git_ok("ls-tree -r " + hex_of(*ours));
        }
        v.expect_fsck_clean();
    }
}

// One change after another in a folder of thousands of files, each from the tree the one before
// made: the large tree written stored is the library's tree, and git inflates its loose object.
// Changes at the first and last entries, two side by side, two far apart, a mode, and again after
// the trees kept were let go; from a last commit git left loose, and from one its gc packed
// (the trees read from the pack, the loose objects' folders gone).
TEST(TreeUpdate, ALargeFolderChangedTimeAfterTimeIsTheLibrarysTree) {
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "loose");
        test::VaultRepo v;
        const auto name = [](int n) { return "big/page-" + std::to_string(10000 + n) + ".md"; };
        for (int n = 0; n < 3000; ++n) v.write(name(n), "page " + std::to_string(n));
        v.write("top.md", "top");
        v.git_ok("add -A");
        v.git_ok("commit -qm base");
        if (packed) v.git_ok("gc -q");
        std::string tree_hex = test::VaultRepo::trim(v.git_ok("rev-parse HEAD^{tree}"));
        ensure_libgit2();
        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, v.path().c_str()), 0);
        const Repo repo{raw};
        struct Step {
            std::string what;
            std::vector<int> pages;
            git_filemode_t mode = GIT_FILEMODE_BLOB;
            bool let_go = false;  // the trees kept are let go first
        };
        const std::vector<Step> steps = {
            {"the first entry", {0}},
            {"the last entry", {2999}},
            {"one in the middle", {1500}},
            {"two side by side", {700, 701}},
            {"two far apart", {3, 2990}},
            {"a mode", {1200}, GIT_FILEMODE_BLOB_EXECUTABLE},
            {"after a let go", {42}, GIT_FILEMODE_BLOB, true},
            {"the same again", {42}},
        };
        auto kept = std::make_unique<TreeBytes>();
        int revision = 0;
        for (const auto& step : steps) {
            if (step.let_go) kept = std::make_unique<TreeBytes>();
            git_oid base;
            ASSERT_EQ(git_oid_fromstr(&base, tree_hex.c_str()), 0);
            std::vector<std::string> paths;
            std::vector<git_tree_update> updates;
            for (const int n : step.pages) paths.push_back(name(n));
            for (const auto& path : paths) {
                const std::string content = step.what + " " + std::to_string(++revision);
                git_tree_update u{};
                ASSERT_EQ(git_blob_create_from_buffer(&u.id, repo.get(), content.data(), content.size()), 0);
                u.action = GIT_TREE_UPDATE_UPSERT;
                u.filemode = step.mode;
                u.path = path.c_str();
                updates.push_back(u);
            }
            const auto ours = replace_in_tree(repo.get(), base, updates, *kept);
            ASSERT_TRUE(ours.has_value()) << step.what;
            const std::string ours_hex = hex_of(*ours);
            ASSERT_EQ(ours_hex, library_tree(repo.get(), base, updates)) << step.what;
            // The folder's tree as git inflates it from the loose object written.
            const std::string big_hex = test::VaultRepo::trim(v.git_ok("rev-parse " + ours_hex + ":big"));
            EXPECT_TRUE(std::filesystem::exists(v.path() / ".git/objects" / big_hex.substr(0, 2) / big_hex.substr(2)))
                << step.what;
            const std::string listing = v.git_ok("ls-tree " + big_hex);
            for (const auto& path : paths) EXPECT_NE(listing.find(path.substr(4)), std::string::npos) << step.what;
            tree_hex = ours_hex;
        }
        v.expect_fsck_clean();
    }
}

}  // namespace
}  // namespace nuvrel::history
