/*
 * Drives the git change batch against real repositories: a change is recorded with a title, waits
 * for five quiet seconds, and is then committed together with what is on disk. Most tests have no
 * worker thread; they move a test clock and call run_git_batch_pass themselves. Explicit commits,
 * flushes and the key lock skip the wait. Results are nested: the outer value tells success or
 * error, the inner one whether a commit was made. Later tests run the real worker thread, and the
 * last ones rebuild what an interrupted reset or a killed process leaves on disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "history/git_state.hpp"
#include "history/lock_flush.hpp"
#include "support/log_capture.hpp"
#include "support/test_clock.hpp"
#include "support/wait.hpp"
#include "vault_repo.hpp"

namespace nuvrel::history {
namespace {

using namespace std::chrono_literals;
using nuvrel::testing::nice_of_threads_named;
using nuvrel::testing::TestClock;
using nuvrel::testing::thread_named;
using nuvrel::testing::thread_waits_on_lock;
using nuvrel::testing::wait_until;
using test::VaultRepo;

// The order of the members matters: state is given the address of clock, so clock is built before
// it and destroyed after it. With no worker, a commit happens only when a test asks for one.
class Batch : public ::testing::Test {
protected:
    std::vector<std::string> logs() { return log_capture.targeted(); }
    std::string subject() const { return VaultRepo::trim(vault.git_ok("log -1 --format=%s")); }

    testing::LogCapture log_capture;
    VaultRepo vault;
    TestClock clock;
    GitState state{GitStateOptions{&clock, /*start_worker=*/false}};
};

TEST_F(Batch, ChangeIsCommittedByTheWorkerAfterTheQuietPeriod) {
    set_git_vault_path(state, vault.path());
    vault.write("a.md", "a");
    ASSERT_FALSE(record_git_change(state, "Page A").value().has_value());
    clock.advance(4500ms);
    run_git_batch_pass(state);
    EXPECT_EQ(vault.commit_count(), 0);
    clock.advance(500ms);  // exactly 5 s of quiet is enough for the worker
    run_git_batch_pass(state);
    ASSERT_EQ(vault.commit_count(), 1);
    // The clock starts at 08:00:00, so :05 is the time of the commit, not of the recording.
    EXPECT_EQ(vault.git_ok("log -1 '--format=%an|%s'"), "Nuvrel|Update: Page A \u2014 2027-01-15 08:00:05\n");
    EXPECT_FALSE(state.view_batch()->pending);
    run_git_batch_pass(state);
    EXPECT_EQ(vault.commit_count(), 1);
    vault.expect_fsck_clean();
}

// Each change restarts the quiet period and replaces the title. Changes come at 0, 1 and 2 s, so
// the commit is due at 2 + 5 = 7 s, which is the 08:00:07 in the subject.
TEST_F(Batch, BurstBecomesOneCommitWithTheLastTitle) {
    set_git_vault_path(state, vault.path());
    for (int i = 1; i <= 3; ++i) {
        vault.write("p" + std::to_string(i) + ".md", "x");
        ASSERT_FALSE(record_git_change(state, "Edit " + std::to_string(i)).value().has_value());
        if (i < 3) clock.advance(1s);
    }
    // Worker passes every 500 ms from the third change on.
    auto since_third = 0ms;
    // The 10 s bound ends the loop when no commit comes; the checks below then fail instead of the
    // test hanging.
    while (vault.commit_count() == 0 && since_third < 10s) {
        clock.advance(500ms);
        since_third += 500ms;
        run_git_batch_pass(state);
    }
    EXPECT_GE(since_third, 5000ms);
    EXPECT_LE(since_third, 5500ms);
    EXPECT_EQ(vault.commit_count(), 1);
    EXPECT_EQ(subject(), "Update: Edit 3 \u2014 2027-01-15 08:00:07");
    EXPECT_EQ(vault.tree_names(), "p1.md\np2.md\np3.md\n");
}

// Recording commits the waiting change first, but only after more than five seconds, while a
// worker pass is content with exactly five. Second is recorded at 5 s and Third one nanosecond
// past 10 s, so First merely loses its title to Second, and Second gets a commit.
TEST_F(Batch, RecordingAfterMoreThanTheQuietPeriodCommitsTheEarlierChangeFirst) {
    set_git_vault_path(state, vault.path());
    vault.write("a.md", "a");
    ASSERT_FALSE(record_git_change(state, "First").value().has_value());
    clock.advance(5s);  // exactly 5 s: not yet
    vault.write("b.md", "b");
    ASSERT_FALSE(record_git_change(state, "Second").value().has_value());
    EXPECT_EQ(vault.commit_count(), 0);

    clock.advance(5s + 1ns);
    vault.write("c.md", "c");
    auto id = record_git_change(state, "Third");
    ASSERT_TRUE(id.has_value()) << id.error().display();
    ASSERT_TRUE(id->has_value());
    EXPECT_EQ(**id, vault.head());
    EXPECT_TRUE(subject().starts_with("Update: Second \u2014 ")) << subject();
    EXPECT_EQ(vault.tree_names(), "a.md\nb.md\nc.md\n");  // the files already on disk go along
    auto view = state.view_batch();
    EXPECT_TRUE(view->pending);
    EXPECT_EQ(view->pending_title, "Third");
    // The third change's own commit finds nothing left to commit.
    auto flushed = flush_git_batch(state);
    // Success without a commit: c.md already went along with Second, so the tree equals HEAD. The
    // pending mark is cleared all the same.
    ASSERT_TRUE(flushed.has_value());
    EXPECT_FALSE(flushed->has_value());
    EXPECT_FALSE(state.view_batch()->pending);
}

// The first recording needs no folder because nothing waits before it. Ten seconds later a second
// one would have to commit A first, cannot, and is refused whole. Setting the folder keeps A, so
// the next commit carries its title.
TEST_F(Batch, WithoutAVaultFolderNothingIsCommitted) {
    vault.write("a.md", "a");
    ASSERT_TRUE(record_git_change(state, "A").has_value());
    clock.advance(10s);
    run_git_batch_pass(state);
    EXPECT_EQ(vault.commit_count(), 0);

    EXPECT_EQ(git_commit(state, std::nullopt).error().display(), "vault not open");
    EXPECT_EQ(flush_git_batch(state).error().kind, GitError::Kind::VaultNotOpen);
    auto second = record_git_change(state, "B");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(), "vault not open");
    EXPECT_EQ(state.view_batch()->pending_title, "A");  // the refused change was not recorded

    set_git_vault_path(state, vault.path());
    auto id = git_commit(state, vault.path());
    ASSERT_TRUE(id.has_value() && id->has_value());
    EXPECT_TRUE(subject().starts_with("Update: A \u2014 "));
}

TEST_F(Batch, GitCommitAnswersNullWhenNothingIsPendingOrChanged) {
    // With nothing pending the commit takes the folder as it is: an unborn history would get its
    // first commit.
    vault.git_ok("commit -q --allow-empty -m init");
    set_git_vault_path(state, vault.path());
    auto none = git_commit(state, vault.path());
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    vault.write("a.md", "a");
    ASSERT_TRUE(record_git_change(state, "A").has_value());
    ASSERT_TRUE(git_commit(state, vault.path()).value().has_value());
    // A change whose files an earlier flush already took.
    ASSERT_TRUE(record_git_change(state, "again").has_value());
    // A change is pending, but the folder equals HEAD, so no empty commit is made: the count stays
    // at init plus A.
    auto again = git_commit(state, vault.path());
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(vault.commit_count(), 2);
}

// The folder starts without a repository, so the commit fails. Three passes leave one log line,
// and the change stays pending with its title until a commit succeeds.
TEST_F(Batch, AFailedCommitStaysPendingAndIsReportedOnce) {
    VaultRepo bare_folder(/*init=*/false);
    set_git_vault_path(state, bare_folder.path());
    bare_folder.write("a.md", "a");
    ASSERT_TRUE(record_git_change(state, "Kept").has_value());
    clock.advance(6s);
    run_git_batch_pass(state);
    clock.advance(500ms);
    run_git_batch_pass(state);
    run_git_batch_pass(state);

    const auto lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("nuvrel_lib::git::batch [git-batch] idle flush failed: git error: ")) << lines[0];
    EXPECT_TRUE(state.view_batch()->pending);

    // An explicit commit reports the failure and still keeps the change.
    auto failed = git_commit(state, bare_folder.path());
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().display().starts_with("git error: "));
    EXPECT_TRUE(state.view_batch()->pending);

    // Once the repository is there, the kept change is committed under its own title.
    bare_folder.git_ok("init -q");
    auto id = git_commit(state, bare_folder.path());
    ASSERT_TRUE(id.has_value()) << id.error().display();
    ASSERT_TRUE(id->has_value());
    EXPECT_TRUE(VaultRepo::trim(bare_folder.git_ok("log -1 --format=%s")).starts_with("Update: Kept \u2014 "));
    EXPECT_FALSE(state.view_batch()->pending);
}

TEST_F(Batch, AWorkerFailureIsRetriedAfterANewChange) {
    VaultRepo later(/*init=*/false);
    set_git_vault_path(state, later.path());
    later.write("a.md", "a");
    ASSERT_TRUE(record_git_change(state, "One").has_value());
    clock.advance(5s);
    run_git_batch_pass(state);
    later.git_ok("init -q");
    // Six seconds after One, recording is past its limit and commits it first. At exactly five it
    // would only replace the title.
    clock.advance(1s);
    // The next change first commits the one that failed.
    auto r = record_git_change(state, "Two");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_TRUE(r->has_value());
    EXPECT_TRUE(VaultRepo::trim(later.git_ok("log -1 --format=%s")).starts_with("Update: One \u2014 "));
    later.write("b.md", "b");
    clock.advance(5s);
    run_git_batch_pass(state);
    EXPECT_EQ(later.commit_count(), 2);
    EXPECT_TRUE(VaultRepo::trim(later.git_ok("log -1 --format=%s")).starts_with("Update: Two \u2014 "));
}

TEST_F(Batch, EmptyTitleIsKeptAsGiven) {
    set_git_vault_path(state, vault.path());
    vault.write("a.md", "a");
    ASSERT_TRUE(record_git_change(state, "").has_value());
    ASSERT_TRUE(flush_git_batch(state).value().has_value());
    // Two spaces: the empty title stands between them. It is not replaced by "Untitled", the title
    // of a commit for which nothing was recorded.
    EXPECT_TRUE(subject().starts_with("Update:  \u2014 ")) << subject();
}

TEST_F(Batch, PoisonedBatchLockIsReported) {
    set_git_vault_path(state, vault.path());
    vault.write("a.md", "a");
    ASSERT_TRUE(record_git_change(state, "A").has_value());
    // From here on each call meets a poisoned lock: those that return a result answer with a lock
    // error, those that return nothing do nothing, and view_batch gives an empty value.
    state.poison_batch_for_test();
    EXPECT_EQ(record_git_change(state, "B").error().display(), "internal lock error");
    EXPECT_EQ(flush_git_batch(state).error().display(), "internal lock error");
    EXPECT_EQ(git_commit(state, vault.path()).error().kind, GitError::Kind::Lock);
    set_git_vault_path(state, vault.root());  // silently skipped
    clock.advance(10s);
    run_git_batch_pass(state);  // silently skipped
    EXPECT_EQ(vault.commit_count(), 0);
    EXPECT_FALSE(state.view_batch().has_value());
}

// A clock that fails on demand, standing in for a failure (allocation) inside the batch.
class FailingClock final : public base::Clock {
public:
    std::chrono::system_clock::time_point now() const override { return inner.now(); }
    // The exception leaves through whichever batch function asked for the time, which is how a
    // test can make one fail halfway.
    std::chrono::steady_clock::time_point steady_now() const override {
        if (fail) throw std::runtime_error("clock broke");
        return inner.steady_now();
    }
    TestClock inner;
    std::atomic<bool> fail{false};
};

// Both cases follow the same path: A is pending, then a throw inside the batch must not reach the
// caller. It is logged and the batch stays closed afterwards, so A is not committed.
TEST_F(Batch, AFailureInsideTheBatchIsLoggedAndPoisonsIt) {
    struct Case {
        const char* name;
        void (*act)(GitState&);
        const char* logged;
    } cases[] = {
        {"record", [](GitState& s) { EXPECT_EQ(record_git_change(s, "B").error().kind, GitError::Kind::Lock); },
         "[git] recording a change failed, the change batch is stopped: clock broke"},
        {"pass", [](GitState& s) { run_git_batch_pass(s); },
         "[git] the idle flush failed, the change batch is stopped: clock broke"},
    };
    for (const auto& c : cases) {
        log_capture.clear();
        // Declared before s, which is given its address.
        FailingClock failing;
        GitState s{GitStateOptions{&failing, /*start_worker=*/false}};
        set_git_vault_path(s, vault.path());
        ASSERT_TRUE(record_git_change(s, "A").has_value()) << c.name;
        failing.fail = true;
        c.act(s);
        // Switched off before the checks, so that the lock error below comes from the poisoned
        // batch and not from a new throw.
        failing.fail = false;
        EXPECT_FALSE(s.view_batch().has_value()) << c.name;
        EXPECT_EQ(flush_git_batch(s).error().kind, GitError::Kind::Lock) << c.name;
        auto lines = logs();
        EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("nuvrel_lib::git::batch ") + c.logged), lines.end())
            << c.name;
    }
    EXPECT_EQ(vault.commit_count(), 0);
}

TEST_F(Batch, CommitLockSerialisesCommitsButNotRecording) {
    set_git_vault_path(state, vault.path());
    vault.write("a.md", "a");
    // Holding this lock stands in for a commit that is still running.
    auto held = state.lock_commits();
    ASSERT_TRUE(record_git_change(state, "while held").has_value());  // recording does not wait
    // Zero until the thread has started; the wait needs the thread's id to see whether it sleeps
    // on a lock.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        tid = ::gettid();
        (void)flush_git_batch(state);
        done = true;
    });
    // The flush either parks on the held lock (right) or gets through (wrong).
    EXPECT_TRUE(wait_until([&] { return done || (tid && thread_waits_on_lock(tid)); }));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(vault.commit_count(), 0);
    // The release has to come before join: the flusher waits for this lock and would otherwise not
    // end.
    held.unlock();
    flusher.join();
    EXPECT_EQ(vault.commit_count(), 1);
}

// The worker takes the pending title first and then waits for the commit lock, so a change
// recorded meanwhile becomes a new pending one and must not be cleared when the worker finishes.
TEST_F(Batch, AChangeRecordedDuringAWorkerCommitIsCommittedLater) {
    set_git_vault_path(state, vault.path());
    vault.write("a.md", "a");
    ASSERT_TRUE(record_git_change(state, "First").has_value());
    clock.advance(5s);
    auto held = state.lock_commits();
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        tid = ::gettid();
        run_git_batch_pass(state);
        done = true;
    });
    // Parked on the commit lock, the worker has already taken the first change.
    EXPECT_TRUE(wait_until([&] { return done || (tid && thread_waits_on_lock(tid)); }));
    EXPECT_FALSE(done.load());
    vault.write("b.md", "b");
    ASSERT_TRUE(record_git_change(state, "Second").has_value());
    held.unlock();
    worker.join();
    EXPECT_EQ(vault.commit_count(), 1);
    EXPECT_TRUE(state.view_batch()->pending);  // the newer change still waits for its own commit
    // The first commit ran after b.md was written and took it along. Without this new content the
    // second pass would find nothing to commit and the count would stay at 1.
    vault.write("b.md", "b, saved again");
    clock.advance(5s);
    run_git_batch_pass(state);
    EXPECT_EQ(vault.commit_count(), 2);
    EXPECT_TRUE(subject().starts_with("Update: Second \u2014 ")) << subject();
    EXPECT_FALSE(state.view_batch()->pending);
}

// Locking the key commits at once, without the five seconds, and then drops the folder. Recording
// still works without one, but passes do nothing. When the folder is set again the quiet period is
// long over, so the next pass commits b.md.
TEST_F(Batch, KeyLockCommitsThePendingChangeAndForgetsTheVault) {
    set_git_vault_path(state, vault.path());
    vault.write("a.md", "a");
    ASSERT_TRUE(record_git_change(state, "Before lock").has_value());
    flush_git_batch_on_lock(state);
    ASSERT_EQ(vault.commit_count(), 1);
    EXPECT_TRUE(subject().starts_with("Update: Before lock \u2014 "));
    auto view = state.view_batch();
    EXPECT_FALSE(view->vault_path.has_value());
    EXPECT_FALSE(view->pending);

    // Recorded while key-locked: kept until the next unlock points the batch at the folder.
    vault.write("b.md", "b");
    ASSERT_TRUE(record_git_change(state, "While locked").has_value());
    clock.advance(10s);
    run_git_batch_pass(state);
    EXPECT_EQ(vault.commit_count(), 1);
    open_git_history(vault.path(), state);
    run_git_batch_pass(state);
    EXPECT_EQ(vault.commit_count(), 2);
}

TEST(GitStateWorker, NamedThreadCommitsOnItsOwn) {
    VaultRepo vault;
    TestClock clock;
    // Passes come every 5 ms of real time, but the quiet period is measured on the test clock, so
    // nothing is due until the test advances it. state is declared last and destroyed first, while
    // the clock its worker reads still exists.
    GitState state{GitStateOptions{&clock, /*start_worker=*/true, /*pass_interval=*/5ms}};

    EXPECT_TRUE(wait_until([] { return thread_named("git-batch-flush"); }));
    // Behind the requests when the cores are wanted; never lower than its starter.
    const int weight = nuvrel::testing::write_behind_nice_from_here();
    EXPECT_TRUE(wait_until([&] { return nice_of_threads_named("git-batch-flush") == std::vector<int>{weight}; }));

    set_git_vault_path(state, vault.path());
    vault.write("a.md", "a");
    ASSERT_TRUE(record_git_change(state, "By worker").has_value());
    clock.advance(5s);
    EXPECT_TRUE(wait_until([&] { return vault.commit_count() > 0; }));
    ASSERT_EQ(vault.commit_count(), 1);
    EXPECT_TRUE(VaultRepo::trim(vault.git_ok("log -1 --format=%s")).starts_with("Update: By worker \u2014 "));
}

// Four writers with the worker running beside them: recording, flushing and worker passes overlap.
// Single results are ignored, since which flush takes a file is a matter of timing; what counts is
// the end state.
TEST(GitStateWorker, ConcurrentRecordingKeepsTheRepositorySound) {
    VaultRepo vault;
    GitState state{GitStateOptions{nullptr, /*start_worker=*/true, /*pass_interval=*/1ms}};
    set_git_vault_path(state, vault.path());
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                vault.write("w" + std::to_string(t) + "/" + std::to_string(i) + ".md", "x");
                (void)record_git_change(state, "w");
                if (i % 5 == 0) (void)flush_git_batch(state);
            }
        });
    }
    for (auto& w : writers) w.join();
    // Takes what the worker and the writers left. Whether a commit results depends on timing, so
    // only success is checked.
    ASSERT_TRUE(flush_git_batch(state).has_value());
    EXPECT_EQ(vault.git_ok("status --porcelain"), "");
    // 4 writers * 15 files = 60, each in HEAD whichever commit took it.
    EXPECT_EQ(VaultRepo::trim(vault.git_ok("ls-tree -r --name-only HEAD | wc -l")), "60");
    vault.expect_fsck_clean();
}

TEST(OpenGitHistory, UndoesAnInterruptedReset) {
    VaultRepo vault;
    std::vector<std::string> lines;
    // The capture hook is a lambda without captures, so it reaches the local vector through a
    // static pointer.
    static std::vector<std::string>* sink = nullptr;
    sink = &lines;
    base::log::set_capture([](base::log::Level, std::string_view target, std::string_view m) {
        sink->push_back(std::string(target) + " " + std::string(m));
    });
    vault.write("a.md", "a");
    vault.git_ok("add a.md");
    vault.git_ok("commit -q -m old");
    const std::string head = vault.head();
    // The state of a reset that stopped between moving the old history aside and creating the new
    // one: .git.old exists and .git does not.
    std::filesystem::rename(vault.path() / ".git", vault.path() / ".git.old");

    GitState state{GitStateOptions{nullptr, false}};
    open_git_history(vault.path(), state);
    // Removes the hook before lines, which it writes to, goes out of scope.
    base::log::set_capture(nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(vault.path() / ".git"));
    EXPECT_FALSE(std::filesystem::exists(vault.path() / ".git.old"));
    EXPECT_EQ(vault.head(), head);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "nuvrel_lib::git::reset [git] an interrupted history reset was undone; the old history is in place");
    EXPECT_EQ(state.view_batch()->vault_path, vault.path());
}

TEST(OpenGitHistory, KeepsANewRepositoryAndTheOldOneAside) {
    VaultRepo vault;
    // The new repository has its commit: the reset went past it, so it is the one to keep.
    vault.git_ok("commit -q --allow-empty -m reset");
    vault.write(".git.old/HEAD", "ref: refs/heads/main\n");
    GitState state{GitStateOptions{nullptr, false}};
    vault.write("a.md", "a");
    ASSERT_TRUE(record_git_change(state, "before open").has_value());
    open_git_history(vault.path(), state);
    EXPECT_TRUE(std::filesystem::exists(vault.path() / ".git.old/HEAD"));
    auto view = state.view_batch();
    EXPECT_EQ(view->vault_path, vault.path());
    EXPECT_TRUE(view->pending);  // pointing at a folder keeps what was recorded
    ASSERT_TRUE(flush_git_batch(state).value().has_value());
    // The old repository lies in the work tree but is not staged.
    EXPECT_EQ(vault.tree_names(), "a.md\n");
}

// The tree of the work tree as git itself stages it (through an index of its own), against HEAD's.
std::string work_tree_vs_head(const VaultRepo& v) {
    const std::string dir = testing::shell_quote(v.path().string());
    // The scratch index lies outside the work tree and is deleted first, so git reads each file
    // anew and the repository's own index stays untouched. The result is two tree ids with a space
    // between; equal ids mean equal content.
    const std::string idx = testing::shell_quote((v.root() / "check-index").string());
    auto r = testing::run_command("cd " + dir + " && rm -f " + idx + " && GIT_INDEX_FILE=" + idx +
                                  " git add -A && GIT_INDEX_FILE=" + idx + " git write-tree 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return VaultRepo::trim(r.out) + " " + VaultRepo::trim(v.git_ok("rev-parse 'HEAD^{tree}'"));
}

// What a process killed while committing leaves, then a new process opens the vault: its first
// git_commit, with nothing recorded, takes in what is on disk and puts the index right.
struct Killed {
    const char* name;
    // Brings the repository into the state under test, after the first GitState is gone.
    std::function<void(VaultRepo&)> leave;
    bool commits;  // whether the first git_commit makes a commit
};

class AfterAKill : public ::testing::TestWithParam<Killed> {};

TEST_P(AfterAKill, OneGitCommitLeavesHeadEqualToTheWorkTree) {
    testing::LogCapture logs;
    VaultRepo vault;
    {
        // Plays the process that dies: it leaves one proper commit, and the end of the scope drops
        // what it knew in memory.
        GitState before{GitStateOptions{nullptr, false}};
        open_git_history(vault.path(), before);
        vault.write("a.md", "one");
        ASSERT_TRUE(record_git_change(before, "A").has_value());
        ASSERT_TRUE(git_commit(before, vault.path()).value().has_value());
    }
    GetParam().leave(vault);
    // Read after leave, which may itself move HEAD.
    const std::string head = vault.head();

    GitState state{GitStateOptions{nullptr, false}};
    open_git_history(vault.path(), state);
    auto id = git_commit(state, vault.path());
    ASSERT_TRUE(id.has_value()) << id.error().display();
    EXPECT_EQ(id->has_value(), GetParam().commits);
    // Nothing was recorded in this GitState, so the commit has no title of its own and gets
    // "Untitled".
    if (GetParam().commits)
        EXPECT_TRUE(VaultRepo::trim(vault.git_ok("log -1 --format=%s")).starts_with("Update: Untitled \u2014 "));
    else
        EXPECT_EQ(vault.head(), head);
    // Without optional locks: git would otherwise refresh the index file, which a commit
    // then reads again and walks the whole tree for.
    EXPECT_EQ(vault.git_ok("--no-optional-locks status --porcelain"), "");
    const std::string trees = work_tree_vs_head(vault);
    EXPECT_EQ(trees.substr(0, trees.find(' ')), trees.substr(trees.find(' ') + 1));
    EXPECT_FALSE(std::filesystem::exists(vault.path() / ".git/index.lock"));
    vault.expect_fsck_clean();

    // Later explicit commits take what changed by the watch, without a walk of the whole tree.
    vault.write("later.md", "unrecorded");
    auto later = git_commit(state, vault.path());
    ASSERT_TRUE(later.has_value() && later->has_value());
    EXPECT_EQ(vault.git_ok("status --porcelain"), "");
    // Held while the staging kind of the last commit is read, so that no other commit can replace
    // it meanwhile.
    auto lock = state.lock_commits();
    EXPECT_EQ(state.last_staging(), TreeWatch::Staging::watched);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AfterAKill,
    ::testing::Values(Killed{"PagesWrittenButNotRecorded", [](VaultRepo& v) { v.write("imported/b.md", "b"); }, true},
                      Killed{"IndexFileOlderThanHead",
                             [](VaultRepo& v) {
                                 // HEAD moved and the index file was not written yet: the one before stays.
                                 const auto index = v.path() / ".git/index";
                                 std::filesystem::copy_file(index, v.root() / "old-index");
                                 // Its own time too: "two" can share a clock tick with "one", and
                                 // only an index as old as its entries makes git look inside.
                                 const auto written = std::filesystem::last_write_time(index);
                                 v.write("a.md", "two");
                                 v.git_ok("add a.md");
                                 v.git_ok("commit -q -m acknowledged");
                                 std::filesystem::copy_file(v.root() / "old-index", index,
                                                            std::filesystem::copy_options::overwrite_existing);
                                 std::filesystem::last_write_time(index, written);
                                 // Checks the set-up: the first M says the index ("one") differs
                                 // from HEAD ("two"), the second that the file ("two") differs
                                 // from the index. File and HEAD agree, so the index alone needs
                                 // repair and no commit follows.
                                 ASSERT_EQ(v.git_ok("status --porcelain"), "MM a.md\n");
                             },
                             false},
                      Killed{"LockFilesLeft",
                             [](VaultRepo& v) {
                                 // symbolic-ref prints the full name, such as refs/heads/main,
                                 // which is also the path of the branch's lock file under .git.
                                 const std::string branch = VaultRepo::trim(v.git_ok("symbolic-ref HEAD"));
                                 // Git treats a present .lock file as a lock held by another
                                 // process, so these would block a later commit if left in place.
                                 // b.md gives that commit something to take.
                                 v.write(".git/index.lock", "half an index");
                                 v.write(".git/" + branch + ".lock", "");
                                 v.write("b.md", "b");
                             },
                             true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nuvrel::history
