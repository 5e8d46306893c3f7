/*
 * Runs commit_all on small work trees that each test writes, then reads the outcome back through
 * git commands rather than through the code under test. The result has two layers: the outer one
 * tells failure from success, and the inner one is empty when there was nothing to commit. Tests
 * that check a date hand in a TestClock, so the time in the message and the commit is known
 * beforehand. GitError texts and the message format are checked directly at the end, without a
 * repository.
 */
#include "history/commit.hpp"

#include <gtest/gtest.h>

#include "support/test_clock.hpp"
#include "vault_repo.hpp"

namespace nuvrel::history {
namespace {

using nuvrel::testing::TestClock;
using test::VaultRepo;

// 1'800'000'000 s after the epoch, the test clock's start.
constexpr const char* kStartText = "2027-01-15 08:00:00";

TEST(CommitAll, FirstCommitCarriesSignatureMessageAndNoParent) {
    VaultRepo v;
    TestClock clock;
    v.write("notes/a.md", "alpha\n");
    auto id = commit_all(v.path(), "Note A", clock);
    ASSERT_TRUE(id.has_value()) << id.error().display();
    ASSERT_TRUE(id->has_value());
    EXPECT_EQ(**id, v.head());
    // The parent field (%P) is empty for a first commit, which leaves the two bars side by side
    // before the time. The clock's 1800000000 shows up twice: as text in the subject and as the
    // raw committer time.
    EXPECT_EQ(v.git_ok("log -1 '--format=%an|%ae|%cn|%ce|%s|%P|%ct'"),
              std::string("Nuvrel|nuvrel@localhost|Nuvrel|nuvrel@localhost|Update: Note A \u2014 ") + kStartText +
                  "||1800000000\n");
    EXPECT_EQ(v.tree_names(), "notes/a.md\n");
    v.expect_fsck_clean();
}

TEST(CommitAll, NothingChangedGivesNoneAndNoCommit) {
    VaultRepo v;
    TestClock clock;
    v.write("a.md", "x");
    ASSERT_TRUE(commit_all(v.path(), "one", clock).value().has_value());
    auto second = commit_all(v.path(), "two", clock);
    ASSERT_TRUE(second.has_value());
    // The call succeeded but carries no id, so a caller must look at both layers before using the
    // commit.
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(v.commit_count(), 1);
}

// With no commit yet there is no earlier tree to equal, so even an empty folder gives a commit,
// unlike the unchanged folder in the test above.
TEST(CommitAll, EmptyRepositoryCommitsAnEmptyTree) {
    VaultRepo v;
    auto id = commit_all(v.path(), "empty");
    ASSERT_TRUE(id.has_value()) << id.error().display();
    ASSERT_TRUE(id->has_value());
    EXPECT_EQ(v.tree_names(), "");
    // The id git gives a tree without entries under SHA-1, the same in every repository.
    EXPECT_EQ(VaultRepo::trim(v.git_ok("log -1 --format=%T")), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    v.expect_fsck_clean();
}

TEST(CommitAll, ChangesAndDeletionsFollowTheFolder) {
    VaultRepo v;
    TestClock clock;
    v.write("a.md", "1");
    v.write("b/c.md", "2");
    ASSERT_TRUE(commit_all(v.path(), "first", clock).has_value());
    v.write("a.md", "changed");
    // b/c.md was the only file in b, and git trees hold no empty folders, so b must vanish from
    // the tree as well.
    v.remove("b");
    v.write("d.md", "new");
    clock.advance(std::chrono::seconds{3});
    auto id = commit_all(v.path(), "second", clock);
    ASSERT_TRUE(id.has_value() && id->has_value());
    EXPECT_EQ(v.tree_names(), "a.md\nd.md\n");
    EXPECT_EQ(v.git_ok("show HEAD:a.md"), "changed");
    // %P lists all parents on one line, so equality with the single id of HEAD~1 also rules out a
    // second parent.
    EXPECT_EQ(v.git_ok("log -1 --format=%P"), v.git_ok("rev-parse HEAD~1"));
    EXPECT_EQ(v.git_ok("status --porcelain"), "");
    v.expect_fsck_clean();
}

TEST(CommitAll, PrivateFoldersNeverEnterACommit) {
    VaultRepo v;
    // An older history that tracked a private file must lose it with the next commit.
    v.write(".securenotes/old.json", "{}");
    v.write("page.md", "p");
    // The -f stages the private file even if an ignore rule covers it, which puts it into the seed
    // commit.
    v.git_ok("add -f .securenotes/old.json page.md");
    v.git_ok("commit -q -m seed");
    v.write(".securenotes/vault.key", "k");
    v.write(".inbox/drop.md", "i");
    v.write(".git.old/HEAD", "ref: refs/heads/main\n");
    v.write("page.md", "p2");
    v.write("sub/.securenotes/kept.md", "not at the root, so an ordinary folder");
    auto id = commit_all(v.path(), "t");
    ASSERT_TRUE(id.has_value() && id->has_value()) << (id ? "" : id.error().display());
    EXPECT_EQ(v.tree_names(), "page.md\nsub/.securenotes/kept.md\n");
    // The index is checked as well as the tree: a private entry left there would still count as
    // staged for later git commands.
    EXPECT_EQ(v.git_ok("ls-files"), "page.md\nsub/.securenotes/kept.md\n");
    v.expect_fsck_clean();
}

TEST(CommitAll, NestedRepositoriesAndIgnoredFilesAreNotStaged) {
    VaultRepo v;
    v.write("nested/inner.md", "inside another repository");
    ASSERT_EQ(
        nuvrel::testing::run_command("git init -q " + nuvrel::testing::shell_quote((v.path() / "nested").string()))
            .exit_code,
        0);
    v.write("linked/.git", "gitdir: /nowhere\n");  // a .git file counts as well
    v.write("linked/page.md", "x");
    v.write(".gitignore", "*.tmp\n");
    v.write("scratch.tmp", "ignored");
    v.write("top.md", "t");
    auto id = commit_all(v.path(), "t");
    ASSERT_TRUE(id.has_value() && id->has_value()) << (id ? "" : id.error().display());
    EXPECT_EQ(v.tree_names(), ".gitignore\ntop.md\n");
    v.expect_fsck_clean();
}

TEST(CommitAll, TitleIsUsedUnchanged) {
    VaultRepo v;
    TestClock clock;
    v.write("a.md", "a");
    const std::string title = "  line one\nline two \u2014 with dash  ";
    ASSERT_TRUE(commit_all(v.path(), title, clock).has_value());
    // The raw object is read because log's formats may reshape a message with blanks and line
    // breaks at its edges.
    const std::string raw = v.git_ok("cat-file commit HEAD");
    // An empty line parts the commit's headers from its message. Matching the very end of the
    // object also shows that nothing, not even a newline, follows the time.
    const std::string expected = "\n\nUpdate: " + title + " \u2014 " + kStartText;
    ASSERT_GE(raw.size(), expected.size());
    EXPECT_EQ(raw.substr(raw.size() - expected.size()), expected);
}

TEST(CommitAll, FolderWithoutRepositoryFailsAndCreatesNothing) {
    VaultRepo v(/*init=*/false);
    v.write("a.md", "a");
    auto r = commit_all(v.path(), "t");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, GitError::Kind::Git);
    EXPECT_TRUE(r.error().display().starts_with("git error: ")) << r.error().display();
    // A failed open must not leave a new repository behind.
    EXPECT_FALSE(std::filesystem::exists(v.path() / ".git"));
}

// A search upwards for a repository would find the outer one and commit the page there; the vault
// folder itself must hold the repository.
TEST(CommitAll, NeverCommitsIntoAnEnclosingRepository) {
    VaultRepo outer;  // the vault folder sits inside a repository of its own
    outer.write("inner-vault/page.md", "p");
    auto r = commit_all(outer.path() / "inner-vault", "t");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(outer.commit_count(), 0);
    EXPECT_NE(outer.run("rev-parse --verify HEAD").exit_code, 0);
}

TEST(CommitAll, UnreadableHeadIsAnErrorNotANewHistory) {
    VaultRepo v;
    v.write("a.md", "a");
    ASSERT_TRUE(commit_all(v.path(), "t").has_value());
    // The branch file HEAD names is damaged: reading it fails, which is not an empty history.
    const std::string branch = VaultRepo::trim(v.git_ok("symbolic-ref HEAD"));
    // This replaces the branch's id with text that cannot be parsed, so HEAD still names a branch
    // but resolves to no commit. Taking that for a repository without commits would start a new
    // history and lose sight of the old one.
    v.write(".git/" + branch, "not an id\n");
    v.write("a.md", "b");
    auto r = commit_all(v.path(), "t");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, GitError::Kind::Git);
    // No second, parentless commit was written.
    EXPECT_EQ(v.git_ok("cat-file --batch-all-objects --batch-check='%(objecttype)' | grep -c commit"), "1\n");
}

TEST(GitErrorDisplay, Texts) {
    // Only the git kind gets a prefix; a message is shown as given.
    EXPECT_EQ(GitError::git("boom").display(), "git error: boom");
    EXPECT_EQ(GitError::vault_not_open().display(), "vault not open");
    EXPECT_EQ(GitError::message("own words").display(), "own words");
    EXPECT_EQ(GitError::lock().display(), "internal lock error");
    EXPECT_EQ(GitError::history_mismatch().display(),
              "the new history does not match the pages on disk; the old history was kept");
}

TEST(UpdateMessage, FormatsUtcSeconds) {
    using namespace std::chrono;
    // The 999 milliseconds must be cut off, not rounded: the text ends in 05:06:07, where rounding
    // would give 05:06:08.
    const auto t = system_clock::time_point{seconds{1'741'064'767}} + milliseconds{999};
    EXPECT_EQ(update_message("Bank", t), "Update: Bank \u2014 2025-03-04 05:06:07");
}

}  // namespace
}  // namespace nuvrel::history
