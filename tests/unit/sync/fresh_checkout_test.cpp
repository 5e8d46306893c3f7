// The first checkout into an unborn history, written by the apply itself, against the library's
// checkout of the same bundle: the same files, modes and folders, the same index entries (but the
// times and inode numbers of the files written), and the same outcome where the library has to
// check out (attributes, line-ending settings, links, a file in the way).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "repo.hpp"
#include "sync/apply.hpp"
#include "sync/bundle.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvrel::sync;
using namespace nuvrel::sync::test;
using nuvrel::testing::shell_quote;
using nuvrel::testing::TempDir;

std::uint32_t be32(const std::string& s, std::size_t at) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data() + at);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

// The index file without its checksum, the times and inode numbers of its entries zeroed: what
// two checkouts of one tree at different moments have in common.
std::string index_without_times(const Repo& r) {
    std::string f = r.read(".git/index");
    if (f.size() < 32 || f.compare(0, 4, "DIRC") != 0 || be32(f, 4) != 2) return "not a version 2 index: " + f;
    f.resize(f.size() - 20);
    std::size_t pos = 12;
    for (std::uint32_t n = be32(f, 8); n > 0 && pos + 62 <= f.size(); --n) {
        std::fill(f.begin() + static_cast<std::ptrdiff_t>(pos), f.begin() + static_cast<std::ptrdiff_t>(pos + 16),
                  '\0');
        std::fill(f.begin() + static_cast<std::ptrdiff_t>(pos + 20), f.begin() + static_cast<std::ptrdiff_t>(pos + 24),
                  '\0');
        const std::size_t nul = f.find('\0', pos + 62);
        pos += (nul - pos + 8) & ~std::size_t{7};
    }
    return f;
}

// Every path of the work tree but the repository: its kind, permission bits and content.
std::map<std::string, std::string> work_tree_of(const Repo& r) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(r.path()); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), r.path()).generic_string();
        if (rel == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string what = std::to_string(st.st_mode) + ":";
        if (S_ISREG(st.st_mode)) what += r.read(rel);
        if (S_ISLNK(st.st_mode)) what += fs::read_symlink(it->path()).string();
        out[rel] = what;
    }
    return out;
}

class FreshCheckoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        remote_.write("general/a.md", page("A", "2024-05-01T10:00:00Z", "alpha\n"));
        remote_.write("general/deeper/still/b.md", page("B", "2024-05-01T10:00:00Z", "beta\n"));
        remote_.write("general/_media/empty.bin", "");
        remote_.write(".gitignore", ".securenotes/\n");
        remote_.write("notes/.gitignore", "*.tmp\n");
        remote_.write("notes/K\xc3\xa4se und Br\xc3\xb6tchen.md", "umlauts\n");
        remote_.write("notes/" + std::string(200, 'n') + ".md", "a long name\n");
        remote_.write("notes/a-b.md", "sorts before the folder a/\n");
        remote_.write("notes/a/inner.md", "inside a/\n");
        remote_.write("tool.sh", "#!/bin/sh\necho hi\n");
        fs::permissions(remote_.path() / "tool.sh", fs::perms::owner_exec | fs::perms::group_exec,
                        fs::perm_options::add);
        remote_.commit("base", "2024-05-01T10:00:00Z");
        remote_.write("general/a.md", page("A", "2024-05-02T10:00:00Z", "alpha 2\n"));
        remote_.commit("second", "2024-05-02T10:00:00Z");
    }

    // The bundle applied into two new repositories, the apply's own checkout and the library's;
    // `prepare` runs on both first.
    template <class Prepare>
    void expect_same(const Bytes& bundle, Prepare prepare, const char* what) {
        Repo fast(tmp_ / (std::string("fast-") + what));
        Repo library(tmp_ / (std::string("library-") + what));
        prepare(fast);
        prepare(library);
        ApplyOptions reference;
        reference.library_checkout = true;
        auto a = apply_bundle(fast.path(), bundle);
        auto b = apply_bundle(library.path(), bundle, reference);
        ASSERT_EQ(a.has_value(), b.has_value()) << what;
        if (!a) {
            EXPECT_EQ(a.error().to_string(), b.error().to_string()) << what;
            return;
        }
        EXPECT_EQ(apply_result_json(*a), apply_result_json(*b)) << what;
        EXPECT_EQ(work_tree_of(fast), work_tree_of(library)) << what;
        EXPECT_EQ(fast.exists(".git/index"), library.exists(".git/index")) << what;
        if (!library.exists(".git/index")) return;
        EXPECT_EQ(index_without_times(fast), index_without_times(library)) << what;
        // git reads the index (and so checks its checksum), and finds each entry's stat data
        // matching its file without looking at the contents.
        EXPECT_EQ(fast.run("diff-files --quiet").exit_code, library.run("diff-files --quiet").exit_code) << what;
        EXPECT_EQ(fast.git("status --porcelain --untracked-files=all"),
                  library.git("status --porcelain --untracked-files=all"))
            << what;
        EXPECT_EQ(fast.git("ls-files -s"), library.git("ls-files -s")) << what;
        EXPECT_EQ(fast.head(), library.head()) << what;
        fast.expect_fsck_clean();
    }

    Bytes snapshot() const {
        auto b = create_snapshot_bundle(remote_.path());
        EXPECT_TRUE(b) << b.error().to_string();
        return b ? *b : Bytes{};
    }

    TempDir tmp_{"nuvrel-fresh-checkout"};
    Repo remote_{tmp_ / "remote"};
};

TEST_F(FreshCheckoutTest, PlainTreeMatchesTheLibrarysCheckout) {
    const Bytes bundle = snapshot();
    expect_same(
        bundle, [](const Repo&) {}, "plain");
    // The private folder's files and an unrelated untracked file stay as they are.
    expect_same(
        bundle,
        [](const Repo& r) {
            r.write(".securenotes/vault.key", "key");
            r.write("elsewhere.txt", "untracked\n");
        },
        "untracked");
    Repo fresh(tmp_ / "diff-files");
    ASSERT_TRUE(apply_bundle(fresh.path(), bundle));
    EXPECT_EQ(fresh.run("diff-files --quiet").exit_code, 0) << fresh.git("diff-files");
    EXPECT_EQ(fresh.git("status --porcelain"), "");
}

TEST_F(FreshCheckoutTest, WhatTheLibraryMustCheckOutComesOutTheSame) {
    // Attributes that change files on the way out, from the tree and from the repository.
    remote_.write(".gitattributes", "*.md text eol=crlf\n");
    remote_.commit("attributes");
    expect_same(
        snapshot(), [](const Repo&) {}, "tree-attributes");
    remote_.git("rm -q .gitattributes");
    remote_.commit("no attributes");
    const Bytes plain = snapshot();
    expect_same(
        plain, [](const Repo& r) { r.write(".git/info/attributes", "*.md text eol=crlf\n"); }, "info");
    expect_same(
        plain, [](const Repo& r) { r.write(".gitattributes", "*.md text eol=crlf\n"); }, "untracked-attr");
    expect_same(
        plain, [](const Repo& r) { r.git("config core.autocrlf true"); }, "autocrlf");
    // A file where the tree puts one, and a folder where it puts a file.
    expect_same(
        plain, [](const Repo& r) { r.write("general/a.md", "mine\n"); }, "file-in-the-way");
    expect_same(
        plain, [](const Repo& r) { r.write("tool.sh/x", "mine\n"); }, "folder-in-the-way");
    // An index already there.
    expect_same(
        plain,
        [](const Repo& r) {
            r.write("staged.md", "staged\n");
            r.git("add staged.md");
        },
        "staged");
    // A link, and names the library guards.
    fs::create_symlink("general/a.md", remote_.path() / "link.md");
    remote_.write(".gitmodules", "");
    remote_.commit("link");
    expect_same(
        snapshot(), [](const Repo&) {}, "link");
}

}  // namespace
