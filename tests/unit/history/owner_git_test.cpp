// The owner's own git beside the program's commits: a git that holds the repository is waited
// for, a lock nobody holds is removed, and no commit lands inside an operation of the owner's.
// The real git command line is the peer throughout.
#include "history/owner_git.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>

#include "base/files.hpp"
#include "history/commit.hpp"
#include "history/git_state.hpp"
#include "history/restore.hpp"
#include "history/scrub.hpp"
#include "platform/folder_users.hpp"
#include "support/log_capture.hpp"
#include "support/run_command.hpp"
#include "support/test_clock.hpp"
#include "support/wait.hpp"
#include "vault_repo.hpp"

namespace nuvrel::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nuvrel::testing::shell_quote;
using nuvrel::testing::TestClock;
using nuvrel::testing::wait_until;
using test::VaultRepo;

// A shell command run beside the test in a process group of its own, so that it can be killed
// with everything it started (git and its editor).
class Beside {
public:
    Beside(const std::string& command, const fs::path& out) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const std::string line = command + " >" + shell_quote(out.string()) + " 2>&1";
            ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
    }
    ~Beside() { kill(); }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

    int wait() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The owner working by hand: git with an editor that stops at a gate until the test opens it.
class OwnerRepo : public ::testing::Test {
protected:
    void SetUp() override {
        gate_ = vault.root() / "gate";
        fs::create_directories(gate_);
        // Stops on its `stop_at`th call (counted in the gate folder) until "go" is there; as an
        // editor, writes the message it is given into the file it edits.
        write_script("editor.sh", R"(#!/bin/sh
set -e
gate="$NUVREL_GATE"
n=$(( $(cat "$gate/calls" 2>/dev/null || echo 0) + 1 ))
echo $n > "$gate/calls"
if [ "$n" -eq "${NUVREL_STOP_AT:-1}" ]; then
  touch "$gate/started"
  i=0
  while [ ! -e "$gate/go" ]; do sleep 0.05; i=$((i+1)); [ $i -lt 6000 ] || exit 9; done
fi
case "${NUVREL_EDIT:-replace}" in
  replace) printf '%s\n' "$NUVREL_MESSAGE" > "$1" ;;
  prefix) sed -i "1s/^/$NUVREL_MESSAGE/" "$1" ;;
  pass) cat ;;
esac
)");
        vault.git_ok("config user.name Owner");
        vault.git_ok("config user.email owner@example.org");
        vault.write("a.md", "first\n");
        vault.git_ok("add -A");
        vault.git_ok("commit -q -m start");
        open_git_history(vault.path(), state);
    }

    void write_script(const std::string& name, const std::string& text) {
        const fs::path p = vault.root() / name;
        std::ofstream(p) << text;
        fs::permissions(p, fs::perms::owner_all);
    }

    // git in the vault, beside the test, with the gated editor for messages.
    std::unique_ptr<Beside> owner_git(const std::string& args, const std::string& env = "") {
        return std::make_unique<Beside>(
            "cd " + shell_quote(vault.path().string()) + " && NUVREL_GATE=" + shell_quote(gate_.string()) +
                " GIT_EDITOR=" + shell_quote((vault.root() / "editor.sh").string()) + " " + env + " exec git " + args,
            vault.root() / "owner.out");
    }
    bool started() const { return fs::exists(gate_ / "started"); }
    void open_gate() const { std::ofstream(gate_ / "go") << ""; }
    std::string owner_output() const { return base::read_file(vault.root() / "owner.out").value_or(""); }

    // The program saves a page and its worker's pass comes after the quiet period.
    void program_saves(const std::string& rel, const std::string& text) {
        vault.write(rel, text);
        // Recording may commit the change before, which the owner's git may hold back.
        auto r = record_git_change(state, rel);
        ASSERT_TRUE(r || r.error().kind == GitError::Kind::OwnerGit) << r.error().display();
        clock.advance(kQuietPeriod);
        run_git_batch_pass(state);
    }
    bool pending() const {
        auto b = state.view_batch();
        return b && b->pending;
    }
    std::string subject(const std::string& rev = "HEAD") const {
        return VaultRepo::trim(vault.git_ok("log -1 --format=%s " + rev));
    }
    std::string rev(const std::string& r) const { return VaultRepo::trim(vault.git_ok("rev-parse " + r)); }

    testing::LogCapture logs;
    VaultRepo vault;
    TestClock clock;
    GitState state{GitStateOptions{&clock, /*start_worker=*/false}};
    fs::path gate_;
};

TEST_F(OwnerRepo, CommitWaitingInItsEditorKeepsTheIndexAndIsFollowedByTheProgramsCommit) {
    vault.write("a.md", "the owner's edit\n");
    auto git = owner_git("commit -a", "NUVREL_MESSAGE='Owner message'");
    ASSERT_TRUE(wait_until([&] { return started(); }, 120s, 10ms)) << owner_output();
    ASSERT_TRUE(fs::exists(vault.path() / ".git/index.lock"));
    const std::string before = vault.head();
    // The vault opened again while git waits: its first commit finds the lock held.
    open_git_history(vault.path(), state);

    // Saves land on disk; every try leaves the owner's lock, commits nothing, says why once.
    program_saves("b.md", "saved by the program\n");
    program_saves("b.md", "saved again\n");
    clock.advance(1s);
    run_git_batch_pass(state);
    auto explicit_commit = git_commit(state, vault.path());
    ASSERT_FALSE(explicit_commit.has_value());
    EXPECT_EQ(explicit_commit.error().kind, GitError::Kind::OwnerGit);
    EXPECT_TRUE(explicit_commit.error().display().starts_with(
        "a git of the owner holds the repository: .git/index.lock is taken (git, process "))
        << explicit_commit.error().display();
    EXPECT_EQ(vault.head(), before);
    EXPECT_TRUE(pending());
    EXPECT_TRUE(fs::exists(vault.path() / ".git/index.lock"));
    EXPECT_EQ(base::read_file(vault.path() / "b.md").value_or(""), "saved again\n");
    EXPECT_EQ(logs.count("a git of the owner holds the repository"), 1u) << ::testing::PrintToString(logs.take());
    auto status = owner_git_at_work(vault.path(), StaleLocks::keep);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->kind, OwnerGit::Kind::lock);
    EXPECT_EQ(status->name, ".git/index.lock");

    open_gate();
    ASSERT_EQ(git->wait(), 0) << owner_output();
    EXPECT_EQ(subject(), "Owner message");
    EXPECT_EQ(rev("HEAD~1"), before);
    EXPECT_EQ(vault.git_ok("show HEAD:a.md"), "the owner's edit\n");
    const std::string owners = vault.head();

    // The worker's next pass commits the saves on top.
    run_git_batch_pass(state);
    EXPECT_FALSE(pending());
    EXPECT_TRUE(subject().starts_with("Update: b.md \u2014 ")) << subject();
    EXPECT_EQ(rev("HEAD~1"), owners);
    EXPECT_EQ(vault.git_ok("show HEAD:b.md"), "saved again\n");
    EXPECT_EQ(vault.git_ok("status --porcelain"), "");
    EXPECT_TRUE(logs.contains("the owner's git let go of the repository"));
    vault.expect_fsck_clean();
}

TEST_F(OwnerRepo, ALockOfAKilledGitIsRemovedAtTheFirstCommit) {
    vault.write("a.md", "edited, then git was killed\n");
    auto git = owner_git("commit -a", "NUVREL_MESSAGE=never");
    ASSERT_TRUE(wait_until([&] { return started(); }, 120s, 10ms)) << owner_output();
    git->kill();  // git and its editor
    ASSERT_TRUE(fs::exists(vault.path() / ".git/index.lock"));
    ASSERT_FALSE(platform::find_process_using(vault.path(), vault.path() / ".git").has_value());

    program_saves("b.md", "b\n");
    EXPECT_FALSE(pending());
    EXPECT_FALSE(fs::exists(vault.path() / ".git/index.lock"));
    EXPECT_TRUE(logs.contains("[git] removed .git/index.lock, left by an interrupted write"));
    EXPECT_TRUE(subject().starts_with("Update: b.md \u2014 "));
    EXPECT_EQ(vault.git_ok("show HEAD:a.md"), "edited, then git was killed\n");
    EXPECT_EQ(vault.git_ok("status --porcelain"), "");
    vault.expect_fsck_clean();
    // git itself works again.
    vault.write("c.md", "c\n");
    vault.git_ok("add c.md");
    vault.git_ok("commit -q -m by-hand");
}

// The owner checks out another branch whose files all differ; the checkout stops half way (at
// a file whose filter waits at the gate) while the program saves and tries to commit.
TEST_F(OwnerRepo, CheckoutBetweenBranchesIsNeverMixedIntoACommit) {
    constexpr int kFiles = 3000;
    const auto fill = [&](const char* side) {
        for (int i = 0; i < kFiles; ++i) vault.write(fmt::format("p{:04}.md", i), fmt::format("{} {}\n", side, i));
        vault.write("p1500-gate.md", fmt::format("{} gate\n", side));
    };
    const std::string main_branch = VaultRepo::trim(vault.git_ok("symbolic-ref --short HEAD"));
    vault.write(".gitattributes", "p1500-gate.md filter=gate\n");
    fill("A");
    vault.git_ok("add -A");
    vault.git_ok("commit -q -m A");
    vault.git_ok("checkout -q -b other");
    fill("B");
    vault.git_ok("commit -q -am B");
    vault.git_ok("checkout -q " + main_branch);
    const std::string main_tip = vault.head(), other_tip = rev("other");
    // The program has committed before: its next commit follows what changed.
    program_saves("early.md", "early\n");
    const std::string program_tip = vault.head();
    ASSERT_NE(program_tip, main_tip);
    vault.git_ok("config filter.gate.smudge " + shell_quote((vault.root() / "editor.sh").string()));

    auto git = owner_git("checkout -q other", "NUVREL_EDIT=pass");
    ASSERT_TRUE(wait_until([&] { return started(); }, 120s, 10ms)) << owner_output();
    // Half of the work tree is the other branch's, and git holds the index.
    EXPECT_EQ(base::read_file(vault.path() / "p0000.md").value_or(""), "B 0\n");
    EXPECT_EQ(base::read_file(vault.path() / "p2999.md").value_or(""), "A 2999\n");
    ASSERT_TRUE(fs::exists(vault.path() / ".git/index.lock"));

    program_saves("saved.md", "saved during the checkout\n");
    clock.advance(1s);
    run_git_batch_pass(state);
    EXPECT_TRUE(pending());
    EXPECT_EQ(rev(main_branch), program_tip);
    EXPECT_EQ(rev("other"), other_tip);

    open_gate();
    ASSERT_EQ(git->wait(), 0) << owner_output();
    EXPECT_EQ(VaultRepo::trim(vault.git_ok("symbolic-ref --short HEAD")), "other");

    run_git_batch_pass(state);
    EXPECT_FALSE(pending());
    EXPECT_EQ(rev(main_branch), program_tip);
    EXPECT_EQ(rev("HEAD~1"), other_tip);
    // On the other branch, the program's commit holds the save and nothing of the first branch
    // (the checkout took away the page the program had committed there).
    EXPECT_EQ(vault.git_ok("diff --name-only other~1 other"), "saved.md\n");
    EXPECT_EQ(vault.git_ok("diff --name-only " + program_tip + " " + main_tip), "early.md\n");
    EXPECT_EQ(vault.git_ok("status --porcelain"), "");
    vault.expect_fsck_clean();
}

// `git rebase -i` rewording 20 commits, stopped in the editor of the fifth, while the program
// saves a page every second.
TEST_F(OwnerRepo, InteractiveRebaseEndsBeforeTheProgramCommitsItsSaves) {
    for (int i = 1; i <= 20; ++i) {
        vault.write(fmt::format("c{:02}.md", i), fmt::format("change {}\n", i));
        vault.git_ok("add -A");
        vault.git_ok(fmt::format("commit -q -m 'change {}'", i));
    }
    const std::string branch = VaultRepo::trim(vault.git_ok("symbolic-ref HEAD"));
    auto git = owner_git("rebase -i HEAD~20",
                         "NUVREL_EDIT=prefix NUVREL_STOP_AT=5 NUVREL_MESSAGE='Reworded: ' "
                         "GIT_SEQUENCE_EDITOR='sed -i s/^pick/reword/'");
    ASSERT_TRUE(wait_until([&] { return started(); }, 120s, 10ms)) << owner_output();
    ASSERT_TRUE(fs::exists(vault.path() / ".git/rebase-merge"));

    for (int i = 1; i <= 3; ++i) {
        program_saves(fmt::format("saved{}.md", i), fmt::format("save {}\n", i));
        clock.advance(1s);
    }
    EXPECT_TRUE(pending());
    EXPECT_EQ(vault.git_ok("log --all --format=%an --author=Nuvrel"), "");
    auto status = owner_git_at_work(vault.path(), StaleLocks::keep);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->name, "rebase");
    EXPECT_EQ(logs.count("a rebase is under way"), 1u);

    open_gate();
    ASSERT_EQ(git->wait(), 0) << owner_output();
    EXPECT_EQ(VaultRepo::trim(vault.git_ok("symbolic-ref HEAD")), branch);
    std::string reworded;
    for (int i = 20; i >= 1; --i) reworded += fmt::format("Reworded: change {}\n", i);
    EXPECT_EQ(vault.git_ok("log -20 --format=%s"), reworded);
    const std::string rebased = vault.head();

    run_git_batch_pass(state);
    EXPECT_FALSE(pending());
    EXPECT_EQ(rev("HEAD~1"), rebased);
    EXPECT_EQ(vault.git_ok("diff --name-only HEAD~1 HEAD"), "saved1.md\nsaved2.md\nsaved3.md\n");
    EXPECT_EQ(vault.git_ok("status --porcelain"), "");
    vault.expect_fsck_clean();
}

// The history's other writers refuse as well while an operation is under way, and change nothing.
TEST_F(OwnerRepo, RestoreResetAndScrubWaitForTheOwnersOperation) {
    vault.write("a.md", "second secret-value-1234\n");
    vault.git_ok("commit -q -am second");
    const std::string first = rev("HEAD~1");
    vault.git_ok("bisect start");
    const std::string head = vault.head();
    const base::SecretString value("secret-value-1234");
    const std::pair<const char*, std::function<std::optional<GitError>()>> writers[] = {
        {"restore",
         [&]() -> std::optional<GitError> {
             auto r = git_restore_to_commit(vault.path(), first, "a.md", state);
             return r ? std::nullopt : std::optional(r.error());
         }},
        {"reset",
         [&]() -> std::optional<GitError> {
             auto r = git_reset_history(vault.path(), state,
                                        [](const fs::path&) -> std::expected<void, std::string> { return {}; });
             return r ? std::nullopt : std::optional(r.error());
         }},
        {"scrub",
         [&]() -> std::optional<GitError> {
             auto r = git_scrub_page_history(vault.path(), "a.md", std::span(&value, 1), state);
             return r ? std::nullopt : std::optional(r.error());
         }},
    };
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        auto e = write();
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->kind, GitError::Kind::OwnerGit);
        EXPECT_TRUE(e->display().find("a bisect is under way") != std::string::npos) << e->display();
        EXPECT_EQ(vault.head(), head);
        EXPECT_EQ(base::read_file(vault.path() / "a.md").value_or(""), "second secret-value-1234\n");
        EXPECT_EQ(vault.git_ok("status --porcelain"), "");
    }
    EXPECT_FALSE(fs::exists(vault.path() / ".git.old"));
}

// A lock file nobody wrote through git: its age against this boot and whoever has the vault
// open decide.
TEST(OwnerGitLocks, RemovedOnlyWhenNoProcessCanHoldIt) {
    struct Case {
        const char* name;
        const char* lock;
        bool before_boot;
        bool someone_in_vault;
        bool removed;
    };
    const Case cases[] = {
        {"nobody there", "index.lock", false, false, true},
        {"a process in the vault", "index.lock", false, true, false},
        {"the branch's, a process in the vault", "refs/heads/main.lock", false, true, false},
        {"HEAD's, older than this boot, a process in the vault", "HEAD.lock", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultRepo vault;
        vault.git_ok("symbolic-ref HEAD refs/heads/main");
        vault.write("a.md", "a\n");
        const fs::path lock = vault.path() / ".git" / c.lock;
        vault.write(fs::path(".git").append(c.lock).string(), "");
        if (c.before_boot) {
            const auto boot = platform::boot_time();
            ASSERT_TRUE(boot.has_value());
            const auto t = std::chrono::system_clock::to_time_t(*boot - 1h);
            const struct timespec times[2] = {{t, 0}, {t, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
        }
        std::unique_ptr<Beside> sleeper;
        if (c.someone_in_vault) {
            sleeper = std::make_unique<Beside>("cd " + shell_quote(vault.path().string()) + " && exec sleep 600",
                                               vault.root() / "sleep.out");
            ASSERT_TRUE(wait_until(
                [&] { return platform::find_process_using(vault.path(), vault.path() / ".git").has_value(); }, 30s,
                10ms));
        }
        auto r = commit_all(vault.path(), "T");
        EXPECT_EQ(!fs::exists(lock), c.removed);
        if (c.removed) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_TRUE(r->has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, GitError::Kind::OwnerGit);
            EXPECT_NE(r.error().display().find(std::string(".git/") + c.lock + " is taken (sleep, process "),
                      std::string::npos)
                << r.error().display();
            EXPECT_EQ(vault.commit_count(), 0);
        }
    }
}

// Each operation of the owner's git as git itself leaves it: nothing is committed until it ends.
TEST(OwnerGitOperations, NothingIsCommittedUntilTheOperationEnds) {
    struct Case {
        const char* name;
        const char* start;  // run in the vault after two branches "main" and "side" diverged on a.md
        const char* operation;
        const char* end;
    };
    const Case cases[] = {
        {"merge stopped on a conflict", "merge side", "merge", "merge --abort"},
        {"cherry-pick stopped on a conflict", "cherry-pick side", "cherry-pick", "cherry-pick --abort"},
        {"revert stopped on a conflict", "revert --no-edit HEAD~1", "revert", "revert --abort"},
        {"rebase stopped on a conflict", "rebase side", "rebase", "rebase --abort"},
        {"patches stopped on a conflict", "format-patch -1 side --stdout > ../p && git am ../p", "patch application",
         "am --abort"},
        {"bisect", "bisect start", "bisect", "bisect reset"},
        {"cherry-pick of two, stopped", "cherry-pick side~1 side", "cherry-pick", "cherry-pick --abort"},
        {"detached HEAD", "checkout -q --detach HEAD", "detached HEAD", "checkout -q main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultRepo vault;
        vault.git_ok("symbolic-ref HEAD refs/heads/main");
        vault.git_ok("config user.name t");
        vault.git_ok("config user.email t@t");
        vault.write("a.md", "base\n");
        vault.git_ok("add -A");
        vault.git_ok("commit -q -m base");
        vault.git_ok("checkout -q -b side");
        vault.write("s.md", "side only\n");
        vault.git_ok("add -A");
        vault.git_ok("commit -q -m side-1");
        vault.write("a.md", "side\n");
        vault.git_ok("commit -q -am side-2");
        vault.git_ok("checkout -q main");
        vault.write("a.md", "main 1\n");
        vault.git_ok("commit -q -am main-1");
        vault.write("a.md", "main 2\n");
        vault.git_ok("commit -q -am main-2");
        const std::string main_tip = vault.head();
        (void)testing::run_command("cd " + shell_quote(vault.path().string()) + " && git " + c.start +
                                   " >/dev/null 2>&1");
        const std::string head = vault.head();

        vault.write("saved.md", "saved during the operation\n");
        auto r = commit_all(vault.path(), "T");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, GitError::Kind::OwnerGit);
        auto at_work = owner_git_at_work(vault.path());
        ASSERT_TRUE(at_work.has_value());
        EXPECT_EQ(at_work->name, c.operation);
        EXPECT_EQ(r.error().display(), at_work->message);
        const std::string said =
            at_work->name == "detached HEAD" ? "HEAD is detached" : fmt::format("a {} is under way", c.operation);
        EXPECT_NE(r.error().display().find(said), std::string::npos) << r.error().display();
        EXPECT_EQ(vault.head(), head);
        EXPECT_EQ(base::read_file(vault.path() / "saved.md").value_or(""), "saved during the operation\n");

        vault.git_ok(c.end);
        EXPECT_FALSE(owner_git_at_work(vault.path()).has_value());
        auto after = commit_all(vault.path(), "T");
        ASSERT_TRUE(after.has_value()) << after.error().display();
        ASSERT_TRUE(after->has_value());
        EXPECT_EQ(VaultRepo::trim(vault.git_ok("symbolic-ref HEAD")), "refs/heads/main");
        EXPECT_EQ(vault.git_ok("show HEAD:saved.md"), "saved during the operation\n");
        EXPECT_EQ(VaultRepo::trim(vault.git_ok("rev-parse HEAD~1")), main_tip);
        vault.expect_fsck_clean();
    }
}

}  // namespace
}  // namespace nuvrel::history
