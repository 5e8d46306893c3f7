/*
 * Exercises the operations that rewrite a vault's history: restoring one page to an older commit,
 * replacing the whole history with a single commit, and recovering on open from a reset that was
 * cut off. Each test makes commits through the fixture, runs one operation and then inspects the
 * repository with git itself. Refusals and failures must leave HEAD where it was. Resets keep the
 * old repository in .git.old while they work, so many checks look at whether that folder is still
 * there.
 */
#include "history/restore.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "history/commit.hpp"
#include "support/log_capture.hpp"
#include "support/test_clock.hpp"
#include "vault_repo.hpp"

namespace nuvrel::history {
namespace {

using namespace std::chrono_literals;
using nuvrel::testing::TestClock;
using test::VaultRepo;
namespace fs = std::filesystem;

class HistoryChange : public ::testing::Test {
protected:
    // Writes a page and commits it one minute after the previous one, so the first version is
    // stamped 08:01:00 and the second 08:02:00. The text must differ from what is committed, since
    // an id is required back.
    void version(const std::string& rel, const std::string& text) {
        vault.write(rel, text);
        clock.advance(60s);
        ASSERT_TRUE(commit_all(vault.path(), "Page", clock).value().has_value());
    }
    std::string read(const std::string& rel) const {
        auto r = testing::run_command("cat " + testing::shell_quote((vault.path() / rel).string()));
        return r.out;
    }
    std::string subject() const { return vault.trim(vault.git_ok("log -1 --format=%s")); }
    // Taking the messages also empties the capture, so each call returns just what was logged
    // since the one before.
    std::vector<std::string> logs() { return log_capture.take(); }

    testing::LogCapture log_capture;
    VaultRepo vault;
    TestClock clock;
    // Holds a pointer to clock, so it must be declared after it: members are destroyed in reverse
    // order and the clock outlives the state. Without the worker, a recorded change stays pending
    // until a test's own call commits it.
    GitState state{GitStateOptions{&clock, /*start_worker=*/false}};
};

TEST(RestoreMessage, PageNameShortIdAndTime) {
    const auto at = std::chrono::system_clock::time_point{std::chrono::seconds{1'800'000'000}};
    // The folder and the .md ending are dropped and the id is cut to eight characters. The next
    // case shows that repeated endings all go, and that an id shorter than eight is used whole.
    EXPECT_EQ(restore_message("a/b/Travel.md", "0123456789ab", at),
              "Restore: Travel \u2014 to 01234567 \u2014 2027-01-15 08:00:00");
    EXPECT_EQ(restore_message("x.md.md", "abc", at), "Restore: x \u2014 to abc \u2014 2027-01-15 08:00:00");
}

TEST_F(HistoryChange, RestorePutsTheOldTextBackAndCommitsAtOnce) {
    version("notes/a.md", "first\n");
    const std::string first = vault.head();
    version("notes/a.md", "second\n");
    auto id = git_restore_to_commit(vault.path(), first, "notes/a.md", state);
    ASSERT_TRUE(id.has_value()) << id.error().display();
    // The returned id is that of the new commit, not of the version restored.
    EXPECT_EQ(*id, vault.head());
    EXPECT_EQ(read("notes/a.md"), "first\n");
    // The stamp comes from the clock inside state. It reads 08:02:00 because two versions moved it
    // by a minute each and the restore does not advance it.
    EXPECT_EQ(subject(), "Restore: a \u2014 to " + first.substr(0, 8) + " \u2014 2027-01-15 08:02:00");
    // A second restore to the same version commits again, changing no file.
    auto again = git_restore_to_commit(vault.path(), first, "notes/a.md", state);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    // Two versions and two restores make four. The last one has the same tree as its parent, so
    // the name-only diff is empty.
    EXPECT_EQ(vault.commit_count(), 4);
    EXPECT_EQ(vault.git_ok("diff --name-only HEAD~1 HEAD"), "");
    vault.expect_fsck_clean();
}

TEST_F(HistoryChange, RestoreRefusals) {
    version("notes/a.md", "first\n");
    version(".gitignore", "*.tmp\n");
    const std::string head = vault.head();
    // Makes the file on disk differ from the one in head, so the check at the end would notice if
    // the refused restore had overwritten it.
    vault.write(".gitignore", "*.tmp\nlocal\n");
    vault.write("gone/b.md", "b\n");
    ASSERT_TRUE(commit_all(vault.path(), "b", clock).value().has_value());
    const std::string with_b = vault.head();
    // Removes the folder from disk only; the commit with_b still holds the page.
    vault.remove("gone");

    struct Case {
        std::string oid, path, error;
    };
    // The first two paths lead to files that do exist in head, so it is the path itself that is
    // refused. The third commit predates the page. The last one has the text, but the write fails
    // because a restore does not recreate a missing folder.
    const Case cases[] = {
        {head, ".gitignore", "page not found: .gitignore"},
        {head, "notes/../notes/a.md", "page not found: notes/../notes/a.md"},
        {head, "gone/b.md", "file 'gone/b.md' not found at commit " + head},
        {with_b, "gone/b.md", "failed to write 'gone/b.md': No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        const std::string before = vault.head();
        auto r = git_restore_to_commit(vault.path(), c.oid, c.path, state);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_EQ(vault.head(), before) << c.path;
    }
    EXPECT_EQ(read(".gitignore"), "*.tmp\nlocal\n");
    EXPECT_FALSE(fs::exists(vault.path() / "gone"));
}

TEST_F(HistoryChange, ResetLeavesOneCommitOfTheVaultAsItIs) {
    version("notes/a.md", "a\n");
    version("notes/a.md", "a2\n");
    vault.write(".securenotes/config.json", "{}");
    vault.write("scratch.tmp", "x");
    vault.write(".gitignore", ".securenotes/\n*.tmp\n");
    // A change waiting in the batch goes into the old history first.
    set_git_vault_path(state, vault.path());
    vault.write("notes/b.md", "b\n");
    ASSERT_TRUE(record_git_change(state, "B").has_value());
    // Stands for the remains of an earlier reset; a .git.old already in place must not block the
    // new one.
    fs::create_directories(vault.path() / ".git.old" / "leftover");

    int refreshed = 0;
    // The callback's result decides whether the reset stands: success here keeps the new history,
    // while the error in the next test brings the old one back.
    auto id = git_reset_history(vault.path(), state, [&](const fs::path&) -> std::expected<void, std::string> {
        ++refreshed;
        return {};
    });
    ASSERT_TRUE(id.has_value()) << id.error().display();
    EXPECT_EQ(refreshed, 1);
    EXPECT_EQ(*id, vault.head());
    EXPECT_EQ(vault.commit_count(), 1);
    // %P prints parent ids straight after the message, so this exact text also proves that the
    // commit has no parent.
    EXPECT_EQ(vault.git_ok("log -1 --format=%B%P"), "Version history reset\n");
    // The ignored files are still in the vault but must stay out of the commit, while b.md, which
    // was only pending, is in it.
    EXPECT_EQ(vault.tree_names(), ".gitignore\nnotes/a.md\nnotes/b.md\n");
    EXPECT_EQ(vault.git_ok("status --porcelain"), "");
    EXPECT_FALSE(fs::exists(vault.path() / ".git.old"));
    EXPECT_FALSE(state.view_batch()->pending);
    vault.expect_fsck_clean();
}

TEST_F(HistoryChange, FailedResetPutsTheOldHistoryBack) {
    version("notes/a.md", "a\n");
    const std::string head = vault.head();
    auto r = git_reset_history(vault.path(), state, [](const fs::path&) -> std::expected<void, std::string> {
        return std::unexpected("I/O error: disk full");
    });
    ASSERT_FALSE(r.has_value());
    // The callback's error text is passed on unchanged, by which time the old repository must be
    // back under .git.
    EXPECT_EQ(r.error().display(), "I/O error: disk full");
    EXPECT_EQ(vault.head(), head);
    EXPECT_FALSE(fs::exists(vault.path() / ".git.old"));
    vault.expect_fsck_clean();

    VaultRepo none(/*init=*/false);
    auto missing = git_reset_history(none.path(), state, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "no version history to reset");
}

TEST_F(HistoryChange, OpeningUndoesAResetCutOffHalfWay) {
    const std::string undone =
        "nuvrel_lib::git::reset [git] an interrupted history reset was undone; the old history is in place";
    version("notes/a.md", "a\n");
    const std::string head = vault.head();
    const fs::path git = vault.path() / ".git";
    const fs::path old = vault.path() / ".git.old";
    // Throws away whatever the setup logged, so the comparisons below see only messages from
    // opening.
    logs();

    // Cut off after the rename: only the old repository is there.
    fs::rename(git, old);
    open_git_history(vault.path(), state);
    EXPECT_EQ(vault.head(), head);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(logs(), std::vector<std::string>{undone});
    // Opening also records the vault path in the batch, besides repairing the repository.
    EXPECT_EQ(state.view_batch()->vault_path, vault.path());

    // Cut off between the new repository and its commit.
    fs::rename(git, old);
    // A fresh repository has no commit yet. That marks the reset as unfinished, so opening must
    // drop it and bring back .git.old.
    vault.git_ok("init -q");
    open_git_history(vault.path(), state);
    EXPECT_EQ(vault.head(), head);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(logs(), std::vector<std::string>{undone});

    // A new history with its commit stays; the old copy waits for the next reset.
    fs::copy(git, old, fs::copy_options::recursive);
    // Commits after the copy was made, so .git is one commit ahead of .git.old and a wrong
    // rollback would show in HEAD.
    version("notes/a.md", "newer\n");
    const std::string newer = vault.head();
    open_git_history(vault.path(), state);
    EXPECT_EQ(vault.head(), newer);
    EXPECT_TRUE(fs::exists(old));
    EXPECT_EQ(logs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace nuvrel::history
