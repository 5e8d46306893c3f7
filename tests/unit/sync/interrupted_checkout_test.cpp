// A checkout of an apply cut short (the process killed part way): no file of it is ever written
// under its own name, and what it left is put back to the tree it started from before the next
// commit or apply can take it for local changes; the apply after that brings the bundle whole.
// One whose branch moved before a crash of the system flushed its files is finished instead.
#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "history/commit.hpp"
#include "history/git_state.hpp"
#include "history/work_tree_files.hpp"
#include "repo.hpp"
#include "sync/apply.hpp"
#include "sync/bundle.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvrel::sync;
using namespace nuvrel::sync::test;
using nuvrel::testing::shell_quote;
using nuvrel::testing::TempDir;

std::vector<std::string>* g_written_names = nullptr;

// Every write of ours, with the name of the file it went to: none for a file with no name.
long note_write(int fd, const void* buf, unsigned long count) {
    struct stat st {};
    std::string name;
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        std::error_code ec;
        name = fs::read_symlink(link, ec).filename().string();
    }
    if (g_written_names) g_written_names->push_back(name);
    return ::write(fd, buf, count);
}

git_oid oid(const std::string& hex) {
    git_oid id{};
    EXPECT_EQ(git_oid_fromstr(&id, hex.c_str()), 0) << hex;
    return id;
}

class InterruptedCheckoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        git_libgit2_init();
        remote_.write("general/a.md", page("A", "2024-05-01T10:00:00Z", "alpha\n"));
        remote_.write("general/b.md", page("B", "2024-05-01T10:00:00Z", "beta\n"));
        remote_.write("general/c.md", page("C", "2024-05-01T10:00:00Z", "gamma\n"));
        base_ = remote_.commit("base", "2024-05-01T10:00:00Z");
        remote_.write("general/a.md", page("A", "2024-05-02T10:00:00Z", "alpha 2\n"));
        remote_.remove("general/b.md");
        for (int i = 0; i < 40; ++i)
            remote_.write("incoming/p" + std::to_string(i) + ".md", page("P", "2024-05-02T10:00:00Z", "page\n"));
        tip_ = remote_.commit("c2", "2024-05-02T10:00:00Z");
    }
    void TearDown() override { git_libgit2_shutdown(); }

    void clone_at_base(const Repo& into) const { clone_at(remote_, into, base_); }

    Bytes bundle_from(const std::optional<std::string>& basis) const {
        auto b = basis ? create_incremental_bundle(remote_.path(), *basis) : create_snapshot_bundle(remote_.path());
        EXPECT_TRUE(b) << b.error().to_string();
        return b ? *b : Bytes{};
    }

    // The marker an apply writes before its checkout from `from` (none: unborn) to the tip; one
    // of another boot has outlived a crash of the system.
    void write_marker(const Repo& r, const std::optional<std::string>& from, bool index_absent,
                      bool another_boot = false) const {
        git_repository* repo = nullptr;
        ASSERT_EQ(git_repository_open(&repo, r.path().c_str()), 0);
        nuvrel::history::CheckoutMarker m;
        if (from) m.from = oid(*from);
        m.tree = oid(remote_.rev(tip_ + "^{tree}"));
        m.to = oid(tip_);
        m.ref = "refs/heads/main";
        m.index_absent = index_absent;
        if (another_boot) m.boot = "a boot before the crash";
        auto w = nuvrel::history::write_checkout_marker(repo, m);
        git_repository_free(repo);
        ASSERT_TRUE(w) << w.error().display();
    }

    // What a checkout killed part way leaves: some incoming pages, the deleted page gone, a
    // staged temporary; after a crash of the system also pages empty or of their size but zeros.
    void leave_half_checkout(const Repo& r, bool crashed = false) const {
        for (int i = 0; i < 15; ++i) {
            const std::string p = "incoming/p" + std::to_string(i) + ".md";
            r.write(p, remote_.read(p));
        }
        if (crashed) {
            r.write("incoming/p15.md", "");
            r.write("incoming/p17.md", std::string(remote_.read("incoming/p17.md").size(), '\0'));
        }
        r.write("incoming/.p16.md.0123456789abcdef.tmp", "half");
        r.remove("general/b.md");
    }

    static std::string status(const Repo& r) { return r.git("status --porcelain --untracked-files=all"); }

    TempDir tmp_{"nuvrel-interrupted-checkout"};
    Repo remote_{tmp_ / "remote"};
    Repo local_{tmp_ / "local", false};
    std::string base_, tip_;
};

TEST_F(InterruptedCheckoutTest, NoFileIsWrittenUnderItsOwnName) {
    std::vector<std::string> names;
    g_written_names = &names;
    nuvrel::base::set_write_hook(note_write);
    struct Case {
        const char* what;
        bool unborn;
        bool merge;
    } cases[] = {{"first checkout", true, false}, {"fast-forward", false, false}, {"merge", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        names.clear();
        if (c.unborn) {
            fs::remove_all(local_.path());
            fs::create_directories(local_.path());
            local_.git("init -q -b main");
        } else {
            clone_at_base(local_);
        }
        if (c.merge) {
            local_.write("general/mine.md", page("M", "2024-05-03T10:00:00Z", "mine\n"));
            local_.commit("mine");
        }
        auto r = apply_bundle(local_.path(), bundle_from(c.unborn ? std::nullopt : std::optional(base_)));
        ASSERT_TRUE(r && !r->blocked) << (r ? "blocked" : r.error().to_string());
        EXPECT_EQ(status(local_), "");
        EXPECT_EQ(local_.read("incoming/p7.md"), remote_.read("incoming/p7.md"));
        EXPECT_GE(names.size(), 40u);
        for (const auto& n : names) EXPECT_TRUE(n.empty() || (n.starts_with(".") && n.ends_with(".tmp"))) << n;
        nuvrel::history::wait_for_checkout_flushes();
        EXPECT_FALSE(local_.exists(".git/nuvrel-checkout"));
    }
    nuvrel::base::set_write_hook(nullptr);
    g_written_names = nullptr;
}

TEST_F(InterruptedCheckoutTest, WhatACutShortCheckoutLeftIsPutBackNotCommitted) {
    struct Case {
        const char* what;
        bool index_written;  // killed after the index file took the tip's entries
        bool by_commit;      // the next commit finds it first; else the next apply
        bool crashed;        // the system crashed, not only the process
    } cases[] = {
        {"before the index, then a commit", false, true, false},
        {"after the index, then a commit", true, true, false},
        {"before the index, then an apply", false, false, false},
        {"a crash of the system, then a commit", false, true, true},
    };
    const Bytes bundle = bundle_from(base_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clone_at_base(local_);
        write_marker(local_, base_, false, c.crashed);
        leave_half_checkout(local_, c.crashed);
        if (c.index_written) local_.git("read-tree " + tip_);
        if (c.by_commit) {
            auto made = nuvrel::history::commit_all(local_.path(), "Local changes before sync");
            ASSERT_TRUE(made) << made.error().display();
            EXPECT_FALSE(*made) << "committed " << **made;
            EXPECT_EQ(local_.head(), base_);
            EXPECT_EQ(status(local_), "");
            EXPECT_FALSE(local_.exists("incoming"));
            EXPECT_EQ(local_.read("general/b.md"), remote_.git("show " + base_ + ":general/b.md"));
        }
        auto r = apply_bundle(local_.path(), bundle);
        ASSERT_TRUE(r && !r->blocked) << (r ? r->messages.front() : r.error().to_string());
        EXPECT_EQ(local_.head(), tip_);
        EXPECT_EQ(status(local_), "");
        EXPECT_EQ(local_.git("rev-list --count HEAD"), "2\n");
        EXPECT_EQ(local_.read("incoming/p15.md"), remote_.read("incoming/p15.md"));
        nuvrel::history::wait_for_checkout_flushes();
        EXPECT_FALSE(local_.exists(".git/nuvrel-checkout"));
        local_.expect_fsck_clean();
    }
}

TEST_F(InterruptedCheckoutTest, AnUnbornHistoryGoesBackToNothing) {
    local_.git("init -q -b main");
    // The apply stores the bundle's objects before it checks out.
    local_.git("fetch -q " + shell_quote(remote_.path().string()) + " main");
    local_.write(".securenotes/vault.key", "key");
    write_marker(local_, std::nullopt, true);
    leave_half_checkout(local_);
    local_.write("general/a.md", remote_.read("general/a.md"));
    EXPECT_TRUE(nuvrel::history::undo_interrupted_checkout(local_.path()));
    EXPECT_FALSE(local_.exists("incoming"));
    EXPECT_FALSE(local_.exists("general"));
    EXPECT_FALSE(local_.exists(".git/index"));
    EXPECT_EQ(local_.read(".securenotes/vault.key"), "key");
    auto r = apply_bundle(local_.path(), bundle_from(std::nullopt));
    ASSERT_TRUE(r && !r->blocked);
    EXPECT_EQ(local_.head(), tip_);
    EXPECT_EQ(status(local_), "?? .securenotes/vault.key\n");
}

TEST_F(InterruptedCheckoutTest, OneWhoseReferenceMovedIsDone) {
    clone_at_base(local_);
    ASSERT_TRUE(apply_bundle(local_.path(), bundle_from(base_)));
    nuvrel::history::wait_for_checkout_flushes();
    write_marker(local_, base_, false);
    EXPECT_FALSE(nuvrel::history::undo_interrupted_checkout(local_.path()));
    EXPECT_FALSE(local_.exists(".git/nuvrel-checkout"));
    EXPECT_EQ(local_.head(), tip_);
    EXPECT_EQ(status(local_), "");
}

TEST_F(InterruptedCheckoutTest, OneWhoseFilesACrashLostIsFinishedNotCommitted) {
    struct Case {
        const char* what;
        bool library;    // a setting that leaves the checkout to the library
        bool index_old;  // the index file the crash left is the one from before
        bool by_commit;  // the next commit finds it; else the next apply
    } cases[] = {
        {"ours, then a commit", false, false, true},
        {"ours, the index from before, then a commit", false, true, true},
        {"ours, then an apply", false, true, false},
        {"the library's, then a commit", true, true, true},
    };
    const Bytes bundle = bundle_from(base_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clone_at_base(local_);
        if (c.library) local_.git("config core.eol lf");
        auto applied = apply_bundle(local_.path(), bundle);
        ASSERT_TRUE(applied && !applied->blocked);
        nuvrel::history::wait_for_checkout_flushes();
        ASSERT_EQ(local_.head(), tip_);
        // What a crash of the system after the branch moved can leave: files empty, short, or of
        // their size but not their bytes, a removed one back, a temporary never renamed, the marker.
        write_marker(local_, base_, false, true);
        local_.write("incoming/p3.md", "");
        local_.write("incoming/p4.md", remote_.read("incoming/p4.md").substr(0, 5));
        local_.write("general/a.md", std::string(remote_.read("general/a.md").size(), '\0'));
        local_.write("general/b.md", remote_.git("show " + base_ + ":general/b.md"));
        local_.write("incoming/.p5.md.0123456789abcdef.tmp", "half");
        if (c.index_old) local_.git("read-tree " + base_);
        if (c.by_commit) {
            auto made = nuvrel::history::commit_all(local_.path(), "Local changes before sync");
            ASSERT_TRUE(made) << made.error().display();
            EXPECT_FALSE(*made) << "committed " << **made;
        } else {
            auto again = apply_bundle(local_.path(), bundle);
            ASSERT_TRUE(again && !again->blocked);
            EXPECT_EQ(again->commits_applied, 0u);
        }
        EXPECT_EQ(local_.head(), tip_);
        EXPECT_EQ(status(local_), "");
        for (const char* p : {"incoming/p3.md", "incoming/p4.md", "general/a.md"})
            EXPECT_EQ(local_.read(p), remote_.read(p)) << p;
        EXPECT_FALSE(local_.exists("general/b.md"));
        EXPECT_FALSE(local_.exists(".git/nuvrel-checkout"));
        EXPECT_EQ(local_.git("rev-list --count HEAD"), "2\n");
        local_.expect_fsck_clean();
    }
}

// A flush the test holds until it lets it go, or fails.
struct HeldFlush {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    int result = 0;
    int calls = 0;
};
HeldFlush* g_held = nullptr;

int held_flush() {
    std::unique_lock lock(g_held->mutex);
    ++g_held->calls;
    g_held->cv.wait(lock, [] { return g_held->released; });
    return g_held->result;
}

TEST_F(InterruptedCheckoutTest, TheMarkerStaysUntilTheFilesAreFlushed) {
    struct Case {
        const char* what;
        int result;
    } cases[] = {{"flushed", 0}, {"the flush failed", EIO}};
    const Bytes bundle = bundle_from(base_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeldFlush held;
        held.result = c.result;
        g_held = &held;
        nuvrel::history::set_checkout_flush_hook(held_flush);
        clone_at_base(local_);
        auto applied = apply_bundle(local_.path(), bundle);
        ASSERT_TRUE(applied && !applied->blocked);
        EXPECT_EQ(local_.head(), tip_);
        EXPECT_TRUE(local_.exists(".git/nuvrel-checkout"));
        {
            const std::lock_guard lock(held.mutex);
            held.released = true;
        }
        held.cv.notify_all();
        nuvrel::history::wait_for_checkout_flushes();
        nuvrel::history::set_checkout_flush_hook(nullptr);
        g_held = nullptr;
        EXPECT_EQ(held.calls, 1);
        EXPECT_EQ(local_.exists(".git/nuvrel-checkout"), c.result != 0);
        // A marker a failed flush left is finished by the next commit; an edit made since, within
        // the boot, is a local change either way.
        local_.write("incoming/p3.md", "");
        auto made = nuvrel::history::commit_all(local_.path(), "Local changes before sync");
        ASSERT_TRUE(made) << made.error().display();
        EXPECT_TRUE(*made);
        EXPECT_EQ(local_.read("incoming/p3.md"), "");
        EXPECT_EQ(local_.git("show HEAD:incoming/p3.md"), "");
        EXPECT_EQ(status(local_), "");
        EXPECT_FALSE(local_.exists(".git/nuvrel-checkout"));
    }
}

// Every flush of a file or folder, with whether the checkout's marker was there as it ran; one
// of `failing` fails with EIO.
struct SeenFlushes {
    std::mutex mutex;
    fs::path marker;
    std::string failing;
    std::set<std::string> paths;
    std::vector<std::string> after_marker;  // flushed once the marker was gone
};
SeenFlushes* g_seen = nullptr;

int seen_flush(int fd) {
    std::error_code ec;
    const std::string path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    {
        const std::lock_guard lock(g_seen->mutex);
        // The marker's own write flushes it and the folder it is named in.
        if (path.find("nuvrel-checkout") == std::string::npos) {
            g_seen->paths.insert(path);
            if (!fs::exists(g_seen->marker)) g_seen->after_marker.push_back(path);
        }
        if (path == g_seen->failing) {
            errno = EIO;
            return -1;
        }
    }
    return ::fsync(fd);
}

TEST_F(InterruptedCheckoutTest, OnlyWhatTheCheckoutWroteIsFlushedBeforeTheMarkerGoes) {
    std::set<std::string> changed = {"general/a.md"};
    for (int i = 0; i < 40; ++i) changed.insert("incoming/p" + std::to_string(i) + ".md");
    const std::set<std::string> repository = {".git", ".git/HEAD", ".git/index", ".git/refs/heads",
                                              ".git/refs/heads/main"};
    struct Case {
        const char* what;
        enum { first, ours, library, undone } how;
        bool fails;  // the flush of general/a.md fails
    } cases[] = {{"first checkout", Case::first, false},
                 {"fast-forward", Case::ours, false},
                 {"the library's fast-forward", Case::library, false},
                 {"a cut-short checkout undone", Case::undone, false},
                 {"a flush that fails", Case::ours, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.how == Case::first) {
            fs::remove_all(local_.path());
            fs::create_directories(local_.path());
            local_.git("init -q -b main");
        } else {
            clone_at_base(local_);
        }
        if (c.how == Case::library) local_.git("config core.eol lf");
        const fs::path root = fs::canonical(local_.path());
        SeenFlushes seen;
        seen.marker = root / ".git/nuvrel-checkout";
        if (c.fails) seen.failing = (root / "general/a.md").string();
        g_seen = &seen;
        nuvrel::base::set_fsync_hook(seen_flush);
        std::set<std::string> expected = repository;
        if (c.how == Case::undone) {
            // Put back: the pages it wrote and their folder go, the page it removed comes back.
            write_marker(local_, base_, false, true);
            leave_half_checkout(local_, true);
            nuvrel::history::undo_interrupted_checkout(local_.path());
            expected.insert({"", "general", "general/a.md", "general/b.md"});
        } else {
            auto r =
                apply_bundle(local_.path(), bundle_from(c.how == Case::first ? std::nullopt : std::optional(base_)));
            ASSERT_TRUE(r && !r->blocked) << (r ? "blocked" : r.error().to_string());
            nuvrel::history::wait_for_checkout_flushes();
            // The page the tip leaves as it was is flushed only where it was written.
            if (c.how == Case::first) expected.insert("general/c.md");
            expected.insert({"", "general", "incoming"});
            expected.insert(changed.begin(), changed.end());
        }
        nuvrel::base::set_fsync_hook(nullptr);
        g_seen = nullptr;
        std::set<std::string> want;
        for (const auto& p : expected) want.insert(p.empty() ? root.string() : (root / p).string());
        EXPECT_EQ(seen.paths, want);
        EXPECT_TRUE(seen.after_marker.empty()) << seen.after_marker.front();
        EXPECT_EQ(local_.exists(".git/nuvrel-checkout"), c.fails);
        EXPECT_EQ(local_.head(), c.how == Case::undone ? base_ : tip_);
        EXPECT_EQ(status(local_), "");
    }
}

// A pull in a process of its own, killed (SIGKILL) part way through its checkout or the moment
// its branch has moved.
enum class KillAt { checkout, branch_moved };

int g_writes_before_kill = 0;
long kill_at_write(int fd, const void* buf, unsigned long count) {
    if (g_writes_before_kill-- == 0) ::raise(SIGKILL);
    return ::write(fd, buf, count);
}
// The kill comes once the apply has answered, before its files are flushed.
std::mutex g_answered_mutex;
std::condition_variable g_answered_cv;
bool g_answered = false;
int kill_at_flush() {
    std::unique_lock lock(g_answered_mutex);
    g_answered_cv.wait(lock, [] { return g_answered; });
    ::raise(SIGKILL);
    return 0;
}

void apply_killed(const fs::path& vault, const Bytes& bundle, KillAt at) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (at == KillAt::checkout) {
            g_writes_before_kill = 20;  // the marker, then half the pages
            nuvrel::base::set_write_hook(kill_at_write);
        } else {
            // The files' flush comes once the branch has moved.
            nuvrel::history::set_checkout_flush_hook(kill_at_flush);
        }
        (void)apply_bundle(vault, bundle);
        {
            const std::lock_guard lock(g_answered_mutex);
            g_answered = true;
        }
        g_answered_cv.notify_all();
        nuvrel::history::wait_for_checkout_flushes();
        ::_exit(0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "the pull ended on its own: " << st;
}

TEST_F(InterruptedCheckoutTest, EditsMadeAfterAKilledPullLandInHistoryAndStay) {
    // The other device goes on: the next pull brings one more commit.
    remote_.write("incoming/p30.md", page("P", "2024-05-04T10:00:00Z", "page, later\n"));
    remote_.write("general/later.md", page("L", "2024-05-04T10:00:00Z", "later\n"));
    const std::string later = remote_.commit("c3", "2024-05-04T10:00:00Z");
    const Bytes pull = bundle_from(base_);
    remote_.git("reset -q --hard " + tip_);
    const Bytes first_pull = bundle_from(base_);
    remote_.git("reset -q --hard " + later);

    const std::string mine_a = page("A", "2024-05-05T10:00:00Z", "alpha, mine\n");  // the pull changes it
    const std::string mine_b = page("B", "2024-05-05T10:00:00Z", "beta, mine\n");   // the pull deletes it
    const std::string mine_c = page("C", "2024-05-05T10:00:00Z", "gamma, mine\n");  // the pull leaves it
    const std::string saved = page("P", "2024-05-05T10:00:00Z", "page, saved\n");   // the pull adds it
    struct Case {
        const char* what;
        KillAt at;
        bool library;  // a setting that leaves the checkout to the library
    } cases[] = {{"killed during the checkout", KillAt::checkout, false},
                 {"killed once the branch moved", KillAt::branch_moved, false},
                 {"the library's, killed once the branch moved", KillAt::branch_moved, true}};
    for (const auto& [what, at, library] : cases) {
        SCOPED_TRACE(what);
        clone_at_base(local_);
        if (library) local_.git("config core.eol lf");
        apply_killed(local_.path(), first_pull, at);
        ASSERT_TRUE(local_.exists(".git/nuvrel-checkout"));
        EXPECT_EQ(local_.head(), at == KillAt::checkout ? base_ : tip_);

        // While the vault is closed: edits by hand, one of them committed by hand as well.
        local_.write("general/a.md", mine_a);
        local_.write("general/b.md", mine_b);
        local_.write("general/c.md", mine_c);
        local_.git("commit -q -am 'by hand'");

        // The vault opens; the first save comes at once.
        nuvrel::history::GitState git(nuvrel::history::GitStateOptions{.start_worker = false});
        nuvrel::history::open_git_history(local_.path(), git);
        EXPECT_FALSE(local_.exists(".git/nuvrel-checkout"));
        fs::create_directories(local_.path() / "incoming");
        ASSERT_TRUE(nuvrel::base::atomic_write(local_.path() / "incoming/p5.md", saved));
        ASSERT_TRUE(nuvrel::history::record_git_change(git, "P"));

        auto expect_edits = [&](const char* when) {
            SCOPED_TRACE(when);
            for (const auto& [path, text] : {std::pair{"general/a.md", mine_a},
                                             {"general/b.md", mine_b},
                                             {"general/c.md", mine_c},
                                             {"incoming/p5.md", saved}}) {
                EXPECT_EQ(local_.read(path), text) << path;
                EXPECT_EQ(local_.run(std::string("show HEAD:") + path).out, text) << path;
            }
            EXPECT_EQ(status(local_), "");
            local_.expect_fsck_clean();
        };
        auto made = nuvrel::history::git_commit(git, local_.path());
        ASSERT_TRUE(made) << made.error().display();
        expect_edits("after the next commit");

        auto r = apply_bundle(local_.path(), pull, ApplyOptions{.git = &git});
        ASSERT_TRUE(r && !r->blocked) << (r ? r->messages.front() : r.error().to_string());
        expect_edits("after the next pull");
        EXPECT_EQ(local_.run("merge-base --is-ancestor " + later + " HEAD").exit_code, 0);
        // The pages nobody edited are the other device's.
        for (int i = 0; i < 40; ++i) {
            const std::string p = "incoming/p" + std::to_string(i) + ".md";
            if (i != 5) {
                EXPECT_EQ(local_.read(p), remote_.read(p)) << p;
            }
        }
        EXPECT_EQ(local_.read("general/later.md"), remote_.read("general/later.md"));
        // Undone, the edits met the pull as changes of this device: where both sides changed a
        // page, the merge chose (the newer edit, this device's) and says so.
        std::vector<std::string> chosen;
        for (const auto& c : r->conflicts) {
            chosen.push_back(c.path);
            EXPECT_FALSE(c.mine_lost) << c.path;
        }
        if (at == KillAt::checkout)
            EXPECT_EQ(chosen, (std::vector<std::string>{"general/a.md", "general/b.md", "incoming/p5.md"}));
        else
            EXPECT_TRUE(chosen.empty());
        nuvrel::history::wait_for_checkout_flushes();
    }
}

}  // namespace
