// Applying received bundles: initialising, fast-forwarding and merging page by page by newest
// edit, the refusals that leave everything as it was, and the private folder that is never
// taken from another device. Git's command line builds the histories and judges the result.
#include "sync/apply.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/time.hpp"
#include "history/git_state.hpp"
#include "pages/page.hpp"
#include "platform/folder_users.hpp"
#include "repo.hpp"
#include "support/wait.hpp"
#include "sync/bundle.hpp"

namespace {

using namespace nuvrel::sync;
using namespace nuvrel::sync::test;
using nuvrel::testing::shell_quote;
using nuvrel::testing::TempDir;

// A commit's message exactly as stored.
std::string message_of(const Repo& r, const std::string& rev = "HEAD") {
    // The raw object is header lines, an empty line, then the message, so the first double line
    // feed ends the header. Reading it this way keeps the line feeds at the end, which the tests
    // compare exactly.
    const std::string raw = r.git("cat-file commit " + rev);
    return raw.substr(raw.find("\n\n") + 2);
}

// Most tests follow one path: commit on one or both sides, bundle the sender's history from a
// commit the receiver has, apply it, then ask git what became of HEAD, the files and the temporary
// reference refs/sync/incoming. The helpers that make bundles or apply them record a failure and
// return an empty value, so a test runs on after one without reading a missing result.
class ApplyTest : public ::testing::Test {
protected:
    // Device A ("remote") and device B ("local", the one applying), B cloned from A's first commit.
    void SetUp() override {
        // Both pages start with the same edit time, so an edit dated later in a test is newer than
        // the base on either side.
        remote_.write("general/a.md", page("A", "2024-05-01T10:00:00Z", "alpha\n"));
        remote_.write("general/b.md", page("B", "2024-05-01T10:00:00Z", "beta\n"));
        base_ = remote_.commit("base", "2024-05-01T10:00:00Z");
        clone(local_);
    }

    // A copy of the remote at the base commit, as a device that last synced there.
    void clone(const Repo& into) const { clone_at(remote_, into, base_); }

    Bytes snapshot(const Repo& from) const {
        auto b = create_snapshot_bundle(from.path());
        EXPECT_TRUE(b) << b.error().to_string();
        return b ? *b : Bytes{};
    }
    // `basis` is a commit the receiver has to hold already. It becomes the bundle's prerequisite,
    // and what is reachable from it is left out.
    Bytes incremental(const Repo& from, const std::string& basis) const {
        auto b = create_incremental_bundle(from.path(), basis);
        EXPECT_TRUE(b) << b.error().to_string();
        return b ? *b : Bytes{};
    }
    // For applies that must not end in an error. A blocked apply is no error: it comes back as a
    // result with `blocked` set, so callers check that themselves.
    ApplyResult apply(const Repo& into, const Bytes& bundle, const ApplyOptions& o = {}) const {
        auto r = apply_bundle(into.path(), bundle, o);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : ApplyResult{};
    }
    // Gives the error as text, or "applied" when there was none, so that a failed comparison shows
    // what happened. A blocked result counts as "applied" here.
    std::string apply_error(const Repo& into, const Bytes& bundle) const {
        auto r = apply_bundle(into.path(), bundle);
        return r ? std::string("applied") : r.error().to_string();
    }

    // Declared before the repositories because they are built from its path; members are destroyed
    // in reverse, so the folder outlives them.
    TempDir tmp_{"nuvrel-apply"};
    Repo remote_{tmp_ / "remote"};
    Repo local_{tmp_ / "local", false};
    std::string base_;
};

TEST_F(ApplyTest, EmptyBundleAppliesNothing) {
    // The path does not exist, so this passes only if the empty bundle is recognised before a
    // repository is needed.
    auto r = apply_bundle(tmp_ / "no-repository-here", {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->messages.empty());
    EXPECT_TRUE(r->conflicts.empty());
    EXPECT_EQ(r->commits_applied, 0u);
    EXPECT_FALSE(r->blocked);
    EXPECT_EQ(apply_result_json(*r), R"({"messages":[],"conflicts":[],"commits_applied":0,"blocked":false})");
}

TEST_F(ApplyTest, SnapshotFromGitInitialisesAnUnbornRepository) {
    remote_.write("general/b.md", page("B", "2024-05-02T10:00:00Z", "beta 2\n"));
    // The length is given because the content starts with a zero byte; built from the bare
    // literal, the string would be empty.
    remote_.write("general/_media/pic.bin", std::string("\x00\x01\x02", 3));
    remote_.commit("second");
    // The bundle is written by git and not by create_snapshot_bundle, so the reader is held to
    // git's format and not just to our own writer.
    remote_.git("bundle create -q " + shell_quote((tmp_ / "git.bundle").string()) + " --all");
    Repo fresh(tmp_ / "fresh");
    fresh.git("symbolic-ref HEAD refs/heads/master");  // whatever the unborn branch, main is made
    auto r = apply(fresh, read_bytes(tmp_ / "git.bundle"));
    EXPECT_FALSE(r.blocked);
    EXPECT_TRUE(r.conflicts.empty());
    // Both commits of the history count, the base and the second one.
    EXPECT_EQ(r.commits_applied, 2u);
    EXPECT_EQ(fresh.rev("refs/heads/main"), remote_.head());
    EXPECT_EQ(trim(fresh.git("symbolic-ref HEAD")), "refs/heads/main");
    EXPECT_EQ(fresh.read("general/b.md"), remote_.read("general/b.md"));
    EXPECT_EQ(fresh.read("general/_media/pic.bin"), remote_.read("general/_media/pic.bin"));
    EXPECT_EQ(fresh.git("status --porcelain"), "");
    // The reference that holds the received tip during an apply has to be gone afterwards.
    EXPECT_FALSE(fresh.has_ref("refs/sync/incoming"));
    EXPECT_NE(fresh.git("reflog show refs/heads/main").find("sync: init from bundle"), std::string::npos);
    fresh.expect_fsck_clean();
}

TEST_F(ApplyTest, AlreadyContainedTouchesNothing) {
    // The bundle's tip is the commit local_ already stands on, so there is nothing to move.
    const Bytes own = snapshot(local_);
    local_.write("general/a.md", "my uncommitted edit\n");  // no status check for a contained tip
    auto again = apply(local_, own);
    EXPECT_FALSE(again.blocked);
    EXPECT_TRUE(again.conflicts.empty());
    EXPECT_EQ(again.commits_applied, 0u);
    EXPECT_EQ(local_.head(), base_);
    EXPECT_EQ(local_.read("general/a.md"), "my uncommitted edit\n");
    EXPECT_FALSE(local_.has_ref("refs/sync/incoming"));
}

TEST_F(ApplyTest, FastForward) {
    remote_.write("general/a.md", page("A", "2024-05-02T10:00:00Z", "alpha 2\n"));
    remote_.commit("c2");
    // The deletion has to reach the work tree as well: the fast-forward removes the file, not just
    // its entry in the history.
    remote_.remove("general/b.md");
    remote_.commit("c3");
    local_.write("notes-untracked.txt", "an untracked file does not block\n");
    auto r = apply(local_, incremental(remote_, base_));
    EXPECT_FALSE(r.blocked) << (r.messages.empty() ? "" : r.messages[0]);
    EXPECT_EQ(r.commits_applied, 2u);
    EXPECT_TRUE(r.conflicts.empty());
    EXPECT_EQ(local_.head(), remote_.head());
    EXPECT_EQ(local_.read("general/a.md"), remote_.read("general/a.md"));
    EXPECT_FALSE(local_.exists("general/b.md"));
    EXPECT_TRUE(local_.exists("notes-untracked.txt"));
    // The untracked file is the only line, so index and work tree both match the new HEAD.
    EXPECT_EQ(local_.git("status --porcelain"), "?? notes-untracked.txt\n");
    EXPECT_FALSE(local_.has_ref("refs/sync/incoming"));
    EXPECT_NE(local_.git("reflog show refs/heads/main").find("sync: fast-forward"), std::string::npos);
    local_.expect_fsck_clean();
}

TEST_F(ApplyTest, UncommittedTrackedChangesBlockAndNothingMoves) {
    remote_.write("general/a.md", page("A", "2024-05-02T10:00:00Z", "alpha 2\n"));
    remote_.commit("c2");
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas below capture nothing and get the
        // repository as their argument.
        void (*change)(const Repo&);
        const char* message;  // nullptr: not blocked
    } cases[] = {
        {"edited page", [](const Repo& r) { r.write("general/b.md", "edited by hand\n"); },
         "uncommitted local changes would be overwritten: general/b.md"},
        {"staged page",
         [](const Repo& r) {
             // The bundle has no general/new.md, nor does it change the b.md of the first case. A
             // change to a tracked or staged file blocks the apply even where the two sides do not
             // touch the same path.
             r.write("general/new.md", "staged\n");
             r.git("add general/new.md");
         },
         "uncommitted local changes would be overwritten: general/new.md"},
        {"deleted page", [](const Repo& r) { r.remove("general/a.md"); },
         "uncommitted local changes would be overwritten: general/a.md"},
        {"two pages",
         [](const Repo& r) {
             r.write("general/a.md", "x\n");
             r.write("general/b.md", "y\n");
         },
         "uncommitted local changes would be overwritten: general/a.md, general/b.md"},
        // The checkout itself refuses to put a file over an untracked one.
        {"untracked file where the bundle puts one", [](const Repo& r) { r.write("general/c.md", "mine\n"); },
         "uncommitted local changes would be overwritten: general/c.md"},
        {"untracked file elsewhere", [](const Repo& r) { r.write("general/other.md", "mine\n"); }, nullptr},
        {"private folder", [](const Repo& r) { r.write(".securenotes/config.json", "{}"); }, nullptr},
    };
    // Gives the bundle a file the base does not have, which the untracked general/c.md above
    // collides with. The bundle then holds c2 and c3, changing a.md and adding c.md.
    remote_.write("general/c.md", "theirs\n");
    remote_.commit("c3");
    const Bytes with_c = incremental(remote_, base_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from the base again, since the one before may have moved HEAD or left
        // changes behind.
        clone(local_);
        c.change(local_);
        // Taken after the change and before the apply, so the later comparison shows that a
        // blocked apply altered neither index nor work tree.
        const std::string status = local_.git("status --porcelain");
        auto r = apply(local_, with_c);
        if (!c.message) {
            EXPECT_FALSE(r.blocked);
            EXPECT_EQ(local_.head(), remote_.head());
            continue;
        }
        EXPECT_TRUE(r.blocked);
        // Several files share one message, their paths joined by commas, so there is one entry in
        // the two-page case as well.
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0], c.message);
        EXPECT_TRUE(r.conflicts.empty());
        EXPECT_EQ(r.commits_applied, 0u);
        EXPECT_EQ(local_.head(), base_);
        EXPECT_EQ(local_.git("status --porcelain"), status);
        EXPECT_FALSE(local_.has_ref("refs/sync/incoming"));
        // The objects stay, so the same bundle applies once the change is committed.
        EXPECT_EQ(local_.run("cat-file -e " + remote_.head()).exit_code, 0);
    }
}

// The owner's git at work in the vault: the apply leaves everything as it is and says why; the
// same bundle applies once the owner is done.
TEST_F(ApplyTest, NothingIsAppliedWhileTheOwnersGitIsAtWork) {
    remote_.write("general/a.md", page("A", "2024-05-02T10:00:00Z", "alpha 2\n"));
    remote_.commit("c2");
    const Bytes bundle = incremental(remote_, base_);
    struct Case {
        const char* what;
        const char* start;  // git arguments; else a process holds the repository beside `lock`
        const char* said;
        const char* end;
        const char* lock = "";  // under .git; removed at the apply once nobody holds the repository
    } cases[] = {
        {"bisect", "bisect start", "a git of the owner holds the repository: a bisect is under way", "bisect reset"},
        {"detached HEAD", "checkout -q --detach", "a git of the owner holds the repository: HEAD is detached",
         "checkout -q -"},
        {"a held lock", "", "a git of the owner holds the repository: .git/index.lock is taken (sleep, process ", "",
         "index.lock"},
        {"the incoming ref's lock", "",
         "a git of the owner holds the repository: .git/refs/sync/incoming.lock is taken (sleep, process ", "",
         "refs/sync/incoming.lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clone(local_);
        pid_t holder = -1;
        // An empty `start` means that no git command brings about the state; a lock file and a
        // running process do.
        if (*c.start) {
            local_.git(c.start);
        } else {
            // An empty lock file, as git would leave it while working. What tells a held lock from
            // a stale one is the process started next.
            local_.write(std::string(".git/") + c.lock, "");
            // The shell enters the repository first, so sleep runs with the vault as its working
            // folder. Its output goes to /dev/null so that it does not hold on to the output read
            // here, and `echo $!` gives the process id to kill later.
            auto r = nuvrel::testing::run_command("cd " + shell_quote(local_.path().string()) +
                                                  " && { sleep 600 >/dev/null 2>&1 & echo $!; }");
            ASSERT_EQ(r.exit_code, 0);
            holder = std::stoi(r.out);
            // The shell returns without waiting for sleep to be up, so the test waits until the
            // process lookup sees it. Applying earlier could find the lock with nobody behind it.
            ASSERT_TRUE(nuvrel::testing::wait_until(
                [&] { return nuvrel::platform::find_process_using(local_.path(), local_.path() / ".git").has_value(); },
                std::chrono::seconds{30}, std::chrono::milliseconds{10}));
        }
        // Read after `start` has run, as the state to be kept is the one the owner's git left.
        const std::string head = local_.rev("HEAD");
        auto r = apply(local_, bundle);
        EXPECT_TRUE(r.blocked);
        ASSERT_EQ(r.messages.size(), 1u);
        // Only the beginning is compared, because the process id that follows in the lock cases
        // differs from run to run.
        EXPECT_TRUE(r.messages[0].starts_with(c.said)) << r.messages[0];
        EXPECT_EQ(local_.rev("HEAD"), head);
        EXPECT_EQ(local_.read("general/a.md"), page("A", "2024-05-01T10:00:00Z", "alpha\n"));
        EXPECT_FALSE(local_.has_ref("refs/sync/incoming"));

        // Ends the bisect or returns to the branch. The lock cases have no command here; the kill
        // below ends them and leaves the lock file in place.
        if (*c.end) local_.git(c.end);
        if (holder > 0) {
            ::kill(holder, SIGKILL);
            // A killed process can stay visible for a moment, and an apply in that moment would
            // still be blocked.
            ASSERT_TRUE(nuvrel::testing::wait_until(
                [&] {
                    return !nuvrel::platform::find_process_using(local_.path(), local_.path() / ".git").has_value();
                },
                std::chrono::seconds{30}, std::chrono::milliseconds{10}));
        }
        auto again = apply(local_, bundle);
        EXPECT_FALSE(again.blocked) << (again.messages.empty() ? "" : again.messages[0]);
        // Nothing in the test deletes the lock, so the second apply has to have removed it once no
        // process held the repository.
        if (*c.lock) EXPECT_FALSE(std::filesystem::exists(local_.path() / ".git" / c.lock));
        EXPECT_EQ(local_.head(), remote_.head());
        EXPECT_EQ(local_.read("general/a.md"), page("A", "2024-05-02T10:00:00Z", "alpha 2\n"));
        local_.expect_fsck_clean();
    }
}

TEST_F(ApplyTest, MergeKeepsTheNewestEdit) {
    struct Case {
        const char* mine;
        const char* theirs;
        bool mine_lost;
    } cases[] = {
        {"2024-06-02T00:00:00Z", "2024-06-01T00:00:00Z", false},
        {"2024-06-01T00:00:00Z", "2024-06-02T00:00:00.5Z", true},
        {"2024-06-01T00:00:00Z", "2024-06-01T00:00:00Z", true},  // a tie goes to the incoming side
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mine);
        clone(local_);
        // remote_ stays at the base commit throughout this test, so a fresh clone of it is a
        // second device there. The folder is left over from the case before and has to be deleted
        // first, as git does not clone into a folder with content.
        Repo remote2(tmp_ / "remote2", false);
        nuvrel::testing::run_command("rm -rf " + shell_quote(remote2.path().string()) + " && git clone -q " +
                                     shell_quote(remote_.path().string()) + " " + shell_quote(remote2.path().string()));
        remote2.write("general/a.md", page("Theirs", c.theirs, "their text\n"));
        const std::string theirs = remote2.commit("theirs");
        local_.write("general/a.md", page("Mine", c.mine, "my text\n"));
        const std::string mine = local_.commit("mine");

        auto r = apply(local_, incremental(remote2, base_));
        ASSERT_FALSE(r.blocked);
        ASSERT_EQ(r.conflicts.size(), 1u);
        const auto& rc = r.conflicts[0];
        EXPECT_EQ(rc.path, "general/a.md");
        EXPECT_EQ(rc.mine_lost, c.mine_lost);
        // The title comes from the version that was kept, so it changes with the winner.
        EXPECT_EQ(rc.title, c.mine_lost ? "Theirs" : "Mine");
        // Records write times with a numeric offset: 2024-06-01T00:00:00Z becomes
        // 2024-06-01T00:00:00+00:00. The expected texts go through the same conversion, which also
        // settles how the half second is written.
        const std::string mine_text = nuvrel::base::UtcDateTime::parse_rfc3339(c.mine)->to_rfc3339_offset();
        const std::string their_text = nuvrel::base::UtcDateTime::parse_rfc3339(c.theirs)->to_rfc3339_offset();
        EXPECT_EQ(rc.kept_updated_at, c.mine_lost ? their_text : mine_text);
        EXPECT_EQ(rc.lost_updated_at, c.mine_lost ? mine_text : their_text);
        EXPECT_EQ(r.commits_applied, 2u);  // their commit and the merge

        // The first parent is this device's commit and the second the received one. The words
        // "local" and "incoming" in the trailer refer to this order, so it must not be swapped.
        EXPECT_EQ(local_.rev("HEAD^1"), mine);
        EXPECT_EQ(local_.rev("HEAD^2"), theirs);
        // The winner is taken whole, byte for byte; lines of the two versions are not mixed.
        EXPECT_EQ(local_.read("general/a.md"),
                  c.mine_lost ? remote2.read("general/a.md") : local_.git("show " + mine + ":general/a.md"));
        // The lost text is still in the merge's other parent.
        EXPECT_NE(local_.git(std::string("show HEAD^") + (c.mine_lost ? "1" : "2") + ":general/a.md")
                      .find(c.mine_lost ? "my text" : "their text"),
                  std::string::npos);
        // The fields are separated by tabs: the side that was kept, its edit time, the lost edit
        // time, the path and the title. parse_resolved_trailers reads them back on devices that
        // receive the merge.
        EXPECT_EQ(message_of(local_), "Merge sync: 1 page resolved by newest edit\n\nNuvrel-Resolved:\t" +
                                          std::string(c.mine_lost ? "incoming" : "local") + "\t" + rc.kept_updated_at +
                                          "\t" + rc.lost_updated_at + "\tgeneral/a.md\t" + rc.title + "\n");
        // Author and committer are a fixed identity, so the merge does not depend on a name set up
        // in the owner's git.
        EXPECT_EQ(trim(local_.git("log -1 --format=%an/%ae/%cn/%ce")),
                  "Nuvrel/nuvrel@localhost/Nuvrel/nuvrel@localhost");
        EXPECT_EQ(local_.git("status --porcelain"), "");
        EXPECT_FALSE(local_.has_ref("refs/sync/incoming"));
        local_.expect_fsck_clean();
    }
}

TEST_F(ApplyTest, DeletionAgainstEditAndNonPageFiles) {
    Repo other(tmp_ / "other", false);
    clone(other);
    // Their side edits the page (edit time 2024-06-01) and an attachment at an early commit time.
    other.write("general/a.md", page("Edited", "2024-06-01T00:00:00Z", "edited\n"));
    other.write("general/_media/x.bin", "theirs");
    const std::string theirs = other.commit("theirs", "2024-06-01T00:00:00Z");
    // Our side deletes the page and changes the attachment later: both decided by commit time.
    local_.remove("general/a.md");
    // The base has no such file, so both sides add it with different content and neither is simply
    // a newer version of the other.
    local_.write("general/_media/x.bin", "mine");
    local_.commit("mine", "2024-07-01T00:00:00Z");
    // Both sides add the same attachment path: a non-page conflict.
    auto r = apply(local_, incremental(other, base_));
    ASSERT_FALSE(r.blocked);
    ASSERT_EQ(r.conflicts.size(), 2u);
    // Looked up by path, so the test does not depend on the order of the conflicts.
    std::map<std::string, ResolvedConflict> by_path;
    for (const auto& c : r.conflicts) by_path[c.path] = c;
    const auto& page_rc = by_path.at("general/a.md");
    EXPECT_FALSE(page_rc.mine_lost);         // the later deletion wins
    EXPECT_EQ(page_rc.title, "Edited");      // from the side that kept a page
    EXPECT_EQ(page_rc.kept_updated_at, "");  // a deleted side is no page
    EXPECT_EQ(page_rc.lost_updated_at, "2024-06-01T00:00:00+00:00");
    EXPECT_FALSE(local_.exists("general/a.md"));
    const auto& media = by_path.at("general/_media/x.bin");
    EXPECT_FALSE(media.mine_lost);
    // A file that is no page has neither title nor edit time: the path stands in for the title and
    // both times stay empty, though commit times decided the outcome.
    EXPECT_EQ(media.title, "general/_media/x.bin");
    EXPECT_EQ(media.kept_updated_at, "");
    EXPECT_EQ(media.lost_updated_at, "");
    EXPECT_EQ(local_.read("general/_media/x.bin"), "mine");
    EXPECT_EQ(local_.rev("HEAD^2"), theirs);
    local_.expect_fsck_clean();
}

TEST_F(ApplyTest, CleanMergeAndTabbedTitle) {
    Repo other(tmp_ / "other", false);
    clone(other);
    // The two sides touch different paths, so a merge commit is needed but no choice.
    other.write("general/c.md", "theirs only\n");
    other.commit("theirs");
    local_.write("general/d.md", "mine only\n");
    local_.commit("mine");
    auto r = apply(local_, incremental(other, base_));
    EXPECT_TRUE(r.conflicts.empty());
    // With no trailers to follow, the message still ends in the empty line that would separate
    // them.
    EXPECT_EQ(message_of(local_), "Merge sync: both histories kept, no page had to be chosen\n\n");
    EXPECT_TRUE(local_.exists("general/c.md") && local_.exists("general/d.md"));

    // A title with a tab, a line feed and a carriage return.
    const std::string tabbed =
        "---\nid: t\ntitle: \"a\\tb\\nc\\rd\"\ncreated_at: 2024-01-01T00:00:00Z\n"
        "updated_at: 2024-09-01T00:00:00Z\n---\nmine\n";
    local_.write("general/b.md", tabbed);
    const std::string before = local_.commit("mine 2");
    other.write("general/b.md", page("B", "2024-08-01T00:00:00Z", "theirs\n"));
    other.commit("theirs 2");
    // Bundled from the base again, so it also carries the commit the first merge took in. Objects
    // the receiver already has do no harm.
    auto t = apply(local_, incremental(other, base_));
    ASSERT_EQ(t.conflicts.size(), 1u);
    // The result carries the title as the page has it; only the commit message needs another form.
    EXPECT_EQ(t.conflicts[0].title, "a\tb\nc\rd");
    const std::string message = message_of(local_);
    // In the trailer a tab separates fields and a line feed ends the record, so each of the three
    // characters becomes a blank. Otherwise the title would be cut short or start a line of its
    // own.
    EXPECT_NE(message.find("\tgeneral/b.md\ta b c d\n"), std::string::npos) << message;
    auto parsed = parse_resolved_trailers(message);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].side, "local");
    // The local page is dated September against August on the other side, so the local one was
    // kept.
    EXPECT_EQ(parsed[0].record.title, "a b c d");
    EXPECT_EQ(local_.rev("HEAD^1"), before);
}

TEST_F(ApplyTest, ArrivedMergeTellsEachDeviceWhetherItsEditLost) {
    // B (local) and C both start at base. A merges B's work with its own, then B and C receive
    // A's merge by fast-forward.
    Repo c_dev(tmp_ / "c", false);
    clone(c_dev);
    // The edit times cross: A is newer on a.md, 5 June against 1 June, and B is newer on b.md.
    // Each device therefore wins one page and loses one.
    remote_.write("general/a.md", page("A by A", "2024-06-05T00:00:00Z", "a wins\n"));
    remote_.write("general/b.md", page("B by A", "2024-06-01T00:00:00Z", "a loses\n"));
    remote_.commit("A's edits");
    local_.write("general/a.md", page("A by B", "2024-06-01T00:00:00Z", "b loses\n"));
    local_.write("general/b.md", page("B by B", "2024-06-05T00:00:00Z", "b wins\n"));
    const std::string b_head = local_.commit("B's edits");
    auto at_a = apply(remote_, incremental(local_, base_));
    ASSERT_EQ(at_a.conflicts.size(), 2u);
    const std::string merge = remote_.head();
    auto trailers = parse_resolved_trailers(message_of(remote_));
    ASSERT_EQ(trailers.size(), 2u);
    // The sides are written as seen by A, which made the merge.
    EXPECT_EQ(trailers[0].side, "local");     // a.md: A's version kept
    EXPECT_EQ(trailers[1].side, "incoming");  // b.md: B's version kept

    // B's own commit is the basis, so the bundle brings A's edits and the merge, two commits, and
    // B fast-forwards.
    auto at_b = apply(local_, incremental(remote_, b_head));
    EXPECT_EQ(local_.head(), merge);
    ASSERT_EQ(at_b.conflicts.size(), 2u);
    EXPECT_EQ(at_b.conflicts[0].path, "general/a.md");
    // The trailer says "local" was kept, meaning A. B's work came in as the second parent of that
    // merge, so for B the same record means that its own edit lost.
    EXPECT_TRUE(at_b.conflicts[0].mine_lost);
    EXPECT_EQ(at_b.conflicts[0].title, "A by A");
    EXPECT_FALSE(at_b.conflicts[1].mine_lost);
    EXPECT_EQ(at_b.commits_applied, 2u);

    auto at_c = apply(c_dev, incremental(remote_, base_));
    EXPECT_EQ(c_dev.head(), merge);
    ASSERT_EQ(at_c.conflicts.size(), 2u);
    // C made no edit after the base, so the conflicts are reported to it but none of its work was
    // lost.
    EXPECT_FALSE(at_c.conflicts[0].mine_lost);
    EXPECT_FALSE(at_c.conflicts[1].mine_lost);
}

TEST_F(ApplyTest, PrivateFolderIsNeverTakenFromTheBundle) {
    // A foreign history that tracks private files.
    remote_.write(".securenotes/config.json", "theirs\n");
    remote_.write(".securenotes/clients.json", "their clients\n");
    remote_.write("general/a.md", page("A", "2024-06-01T00:00:00Z", "their page\n"));
    remote_.commit("with private files");
    // Untracked here, while the bundle brings a file at the same path. Elsewhere that blocks the
    // apply; in the private folder it has to pass and keep the local file.
    local_.write(".securenotes/config.json", "mine\n");
    auto ff = apply(local_, incremental(remote_, base_));
    ASSERT_FALSE(ff.blocked) << ff.messages[0];
    // The commit is taken as it is, private files and all, since its id must match on both
    // devices. Only the checkout leaves them out.
    EXPECT_EQ(local_.head(), remote_.head());
    EXPECT_EQ(local_.read(".securenotes/config.json"), "mine\n");
    EXPECT_FALSE(local_.exists(".securenotes/clients.json"));
    EXPECT_EQ(local_.read("general/a.md"), remote_.read("general/a.md"));

    Repo fresh(tmp_ / "fresh");
    fresh.write(".securenotes/vault.key", "key");
    // The same rule on the way that initialises: the key already there survives, and no private
    // file from the history appears beside it.
    auto init = apply(fresh, snapshot(remote_));
    ASSERT_FALSE(init.blocked);
    EXPECT_EQ(fresh.read(".securenotes/vault.key"), "key");
    EXPECT_FALSE(fresh.exists(".securenotes/config.json"));
    EXPECT_FALSE(fresh.exists(".securenotes/clients.json"));
    EXPECT_TRUE(fresh.exists("general/a.md"));

    // In a merge as well.
    remote_.write(".securenotes/config.json", "theirs again\n");
    remote_.write("general/b.md", "their b\n");
    remote_.commit("more");
    local_.write("general/c.md", "my c\n");
    local_.commit("mine");
    // HEAD^ is the remote's commit taken by the fast-forward, the last one both sides share. The
    // new local commit on top of it forces a merge.
    auto merged = apply(local_, incremental(remote_, local_.rev("HEAD^")));
    ASSERT_FALSE(merged.blocked);
    EXPECT_EQ(local_.read(".securenotes/config.json"), "mine\n");
    EXPECT_EQ(local_.read("general/b.md"), "their b\n");
}

TEST_F(ApplyTest, DamagedBundlesMoveNoReference) {
    remote_.write("general/a.md", page("A", "2024-06-01T00:00:00Z", std::string(4000, 'z')));
    remote_.commit("c2");
    const Bytes good = incremental(remote_, base_);
    // A pack ends in a 20-byte checksum, so 30 bytes take that and the last 10 bytes of data
    // before it.
    Bytes truncated(good.begin(), good.end() - 30);
    Bytes flipped = good;
    // Far enough in to hit the pack and not the text header, as the expected error shows.
    flipped[flipped.size() / 2 + 40] ^= 0x55;
    // The indexer refuses a pack that ends early when it is committed, and damaged data as it
    // is written.
    const struct {
        const Bytes* bundle;
        const char* error;
    } damaged[] = {{&truncated, "packfile commit failed: "}, {&flipped, "packfile write failed: Write error"}};
    for (const auto& d : damaged) {
        const std::string e = apply_error(local_, *d.bundle);
        // rfind with position 0 asks whether the text starts with the prefix; what follows it for
        // the truncated pack is left open.
        EXPECT_EQ(e.rfind(d.error, 0), 0u) << e;
        EXPECT_EQ(local_.head(), base_);
        EXPECT_FALSE(local_.has_ref("refs/sync/incoming"));
    }
    const std::string good_text(good.begin(), good.end());
    // Puts the signature line straight before the empty line that ends the header and keeps the
    // pack, so just the prerequisite and reference lines are gone.
    const std::string no_refs =
        apply_error(local_, bytes_of("# v2 git bundle\n\n" + good_text.substr(good_text.find("\n\n") + 2)));
    EXPECT_EQ(no_refs, "bundle has no refs");
    // A well-formed id that no object here has.
    const std::string missing(40, 'c');
    // A leading '-' marks a prerequisite. It is reported although "PACK" alone is no valid pack,
    // so the prerequisites are checked before the pack is read.
    EXPECT_EQ(apply_error(local_, bytes_of("# v2 git bundle\n-" + missing + "\n" + missing + " HEAD\n\nPACK")),
              "bundle prerequisite missing: " + missing);
    EXPECT_EQ(apply_error(local_, bytes_of("x")), "invalid bundle: no header/packfile boundary");
    // The same id as a reference instead of a prerequisite: the header is accepted, and the empty
    // pack is what fails.
    EXPECT_EQ(
        apply_error(local_, bytes_of("# v2 git bundle\n" + missing + " HEAD\n\n")).rfind("packfile commit failed: ", 0),
        0u);
    EXPECT_EQ(local_.head(), base_);
    // The refusals left nothing in the way of the sound bundle.
    EXPECT_EQ(apply_result_json(apply(local_, good)),
              R"({"messages":[],"conflicts":[],"commits_applied":1,"blocked":false})");
    EXPECT_EQ(local_.head(), remote_.head());
}

// A commit on `parent` holding its tree with `blob_lines` added at the top (mktree's lines,
// whatever their names), made by git's plumbing outside every work tree, and git's own bundle
// of its whole history.
Bytes git_bundle_of(const Repo& r, const std::string& parent, const std::string& blob_lines, const std::string& dir) {
    const std::string repo = shell_quote(r.path().string());
    const std::string file = shell_quote(dir + "/hostile.bundle");
    // git mktree accepts names that git add would refuse, such as .git or "..". A bundle needs a
    // reference to carry, so one is set for the commit and deleted afterwards, leaving the
    // references of `r` as they were. `set -e` ends the script at a failed step, and the identity
    // is passed in so that no git configuration is needed.
    auto made = nuvrel::testing::run_command(
        "set -e; cd " + repo + "; top=$( (git ls-tree " + parent + "; printf '%s' " + shell_quote(blob_lines) +
        ") | git mktree); c=$(git -c user.name=t -c user.email=t@t commit-tree $top -p " + parent +
        " -m hostile); git update-ref refs/heads/hostile $c; git bundle create -q " + file +
        " refs/heads/hostile 2>&1; git update-ref -d refs/heads/hostile");
    EXPECT_EQ(made.exit_code, 0) << made.out;
    return read_bytes(dir + "/hostile.bundle");
}

// The blob of `size` bytes of one value, written by git from a stream; its id.
std::string git_blob_of_zeros(const Repo& r, std::uint64_t size) {
    // Piped through, so the 300 MB case is not held in the test's memory; zeros also compress to
    // very little.
    auto made = nuvrel::testing::run_command("head -c " + std::to_string(size) + " /dev/zero | git -C " +
                                             shell_quote(r.path().string()) + " hash-object -w --stdin");
    EXPECT_EQ(made.exit_code, 0) << made.out;
    return trim(made.out);
}

// The largest attachment, sealed, still comes through.
TEST_F(ApplyTest, AFileLargerThanAnyAttachmentIsRefusedBeforeCheckout) {
    // A sealed attachment is longer than its content by a fixed overhead, so the limit on the
    // stored file is the sum of the two.
    const std::uint64_t limit = nuvrel::pages::kMaxAttachmentBytes + nuvrel::crypto::kSealedAttachmentOverhead;
    // The limit itself passes and one byte more is refused, which pins the comparison to "more
    // than".
    const struct {
        std::uint64_t size;
        bool refused;
    } cases[] = {{limit, false}, {limit + 1, true}, {300'000'000, true}};
    for (const auto& c : cases) {
        clone(local_);
        const std::string blob = git_blob_of_zeros(remote_, c.size);
        // In a folder, as an attachment would be; a pack of a few hundred KB at most.
        const std::string media =
            "040000 tree " +
            trim(nuvrel::testing::run_command("printf '100644 blob " + blob + "\\tbig.png\\n' | git -C " +
                                              shell_quote(remote_.path().string()) + " mktree")
                     .out) +
            "\t_media\n";
        const Bytes bundle = git_bundle_of(remote_, base_, media, tmp_.path().string());
        // At most 1048576 bytes, whatever the file expands to. The size of the bundle therefore
        // tells nothing, and the check has to look at the size of the blob.
        EXPECT_LT(bundle.size(), std::size_t{1} << 20) << c.size;
        auto r = apply_bundle(local_.path(), bundle);
        if (!c.refused) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(std::filesystem::file_size(local_.path() / "_media/big.png"), c.size);
            continue;
        }
        ASSERT_FALSE(r) << c.size;
        EXPECT_EQ(r.error().to_string(), "the incoming file _media/big.png is " + std::to_string(c.size) +
                                             " bytes, more than the " + std::to_string(limit) +
                                             " bytes of the largest file a vault writes; nothing was applied");
        EXPECT_EQ(local_.head(), base_);
        EXPECT_FALSE(local_.exists("_media"));
        // Lists files inside untracked folders too, so a partly written checkout would show.
        EXPECT_EQ(local_.git("status --porcelain --untracked-files=all"), "");
        EXPECT_EQ(local_.git("show-ref").find("refs/sync/incoming"), std::string::npos);
    }
}

TEST_F(ApplyTest, ARefusedCheckoutLeavesNoIncomingReference) {
    // Trees whose checkout would write into the repository or beside the vault.
    const std::string blob =
        trim(nuvrel::testing::run_command("printf 'evil\\n' | git -C " + shell_quote(remote_.path().string()) +
                                          " hash-object -w --stdin")
                 .out);
    // A tree with one file named config. Placed under .git it would replace the repository's
    // configuration, and under ".." it would land beside the vault; both places are looked at
    // below.
    const std::string inner =
        trim(nuvrel::testing::run_command("printf '100644 blob " + blob + "\\tconfig\\n' | git -C " +
                                          shell_quote(remote_.path().string()) + " mktree")
                 .out);
    // On a file system that ignores case, .GIT is the repository's own folder, so it has to be
    // refused like .git.
    for (const char* name : {".GIT", ".git", ".."}) {
        for (bool merge : {false, true}) {
            clone(local_);
            if (merge) {
                // A local commit makes the histories diverge, so the same tree is also tried on
                // the way that merges.
                local_.write("general/mine.md", "mine\n");
                local_.commit("mine");
            }
            const std::string head = local_.head();
            const Bytes bundle =
                git_bundle_of(remote_, base_, "040000 tree " + inner + "\t" + name + "\n", tmp_.path().string());
            auto r = apply_bundle(local_.path(), bundle);
            // Either an error or a blocked result will do; what must not happen is an apply that
            // went through.
            EXPECT_FALSE(r && !r->blocked) << name << (merge ? " merge" : " fast-forward");
            EXPECT_EQ(local_.head(), head) << name;
            EXPECT_EQ(local_.git("show-ref").find("refs/sync/incoming"), std::string::npos)
                << name << (merge ? " merge" : " fast-forward") << "\n"
                << local_.git("show-ref");
            EXPECT_FALSE(std::filesystem::exists(tmp_ / "config")) << name;
            // A repository's own configuration has a [core] section, which the planted content
            // lacks.
            EXPECT_NE(local_.read(".git/config").find("[core]"), std::string::npos) << name;
            // The next snapshot carries nothing the refused bundle brought.
            const Bytes next = snapshot(local_);
            const std::string text(next.begin(), next.end());
            // Just the header up to the empty line is searched, since that is where a bundle lists
            // its references.
            EXPECT_EQ(text.substr(0, text.find("\n\n")).find("refs/sync/incoming"), std::string::npos) << name;
        }
    }
}

TEST_F(ApplyTest, PendingBatchIsCommittedFirst) {
    nuvrel::history::GitStateOptions o;
    // With no worker running, nothing commits the batch in the background, so the commit found
    // later has to come from the apply.
    o.start_worker = false;
    nuvrel::history::GitState git(o);
    nuvrel::history::set_git_vault_path(git, local_.path());
    remote_.write("general/a.md", page("A", "2024-06-01T00:00:00Z", "theirs\n"));
    remote_.commit("theirs");
    local_.write("general/b.md", page("B", "2024-06-01T00:00:00Z", "mine, saved a moment ago\n"));
    // The change is recorded but not committed. Left like that, the edited b.md would count as an
    // uncommitted change and block the apply.
    ASSERT_TRUE(nuvrel::history::record_git_change(git, "B"));
    auto r = apply(local_, incremental(remote_, base_), ApplyOptions{&git, nullptr});
    EXPECT_FALSE(r.blocked);
    // The batch became a commit of its own, the first parent of the merge, before the received
    // history was joined to it.
    EXPECT_EQ(trim(local_.git("log -1 --format=%s HEAD^1")).rfind("Update: B", 0), 0u);
    EXPECT_EQ(local_.rev("HEAD^2"), remote_.head());
    EXPECT_NE(local_.read("general/b.md").find("mine"), std::string::npos);
    auto view = git.view_batch();
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->pending);
    // The history's next commit sees what the apply changed.
    local_.write("general/b.md", page("B", "2024-06-02T00:00:00Z", "later\n"));
    ASSERT_TRUE(nuvrel::history::record_git_change(git, "B"));
    auto c = nuvrel::history::flush_git_batch(git);
    // The first test is for an error, the second for a flush that found nothing to commit.
    ASSERT_TRUE(c && *c);
    // If the history went on with the index from before the apply, this commit would undo the
    // received page or leave differences here.
    EXPECT_EQ(local_.git("status --porcelain"), "");
    local_.expect_fsck_clean();
}

}  // namespace

namespace {

// A copy whose history was started again: the same pages, no commit in common with the remote's.
TEST_F(ApplyTest, AHistoryWithoutACommonCommitIsRefusedBeforeAnythingMoves) {
    // An orphan branch keeps index and files but has no parent, so the next commit holds the same
    // pages with a history of its own.
    local_.git("checkout -q --orphan fresh");
    local_.commit("history reset");
    // The capital -M renames even though main already exists, replacing it.
    local_.git("branch -q -M fresh main");
    const std::string before = local_.head();
    // A newer edit than the local one: were the histories merged anyway, it would replace the page
    // and show up below.
    remote_.write("general/a.md", page("A", "2024-05-02T10:00:00Z", "alpha, later\n"));
    remote_.commit("later", "2024-05-02T10:00:00Z");

    // The second bundle names the old base as its prerequisite. That object is still in the local
    // store, so the refusal has to come from the missing common ancestor and not from a missing
    // prerequisite.
    for (const Bytes& bundle : {snapshot(remote_), incremental(remote_, base_)}) {
        EXPECT_EQ(apply_error(local_, bundle), kUnrelatedHistory);
        EXPECT_EQ(local_.head(), before);
        EXPECT_EQ(local_.count(), 1);
        EXPECT_EQ(local_.read("general/a.md"), page("A", "2024-05-01T10:00:00Z", "alpha\n"));
        EXPECT_EQ(local_.git("status --porcelain"), "");
    }
}

// The pull reply has a conflict's loss after its title, as a merge notice does; the apply reply last.
TEST(ResolvedConflicts, TheLossStandsWhereTheReplyHasIt) {
    const std::vector<ResolvedConflict> list{
        {"general/a.md", "A", "2024-05-02T10:00:00Z", "2024-05-01T10:00:00Z", true}};
    // Compared as text, since the two forms hold the same fields and values and differ only in
    // their order.
    EXPECT_EQ(nuvrel::base::json::compact(resolved_conflicts_json(list, LossField::AfterTitle)),
              R"([{"path":"general/a.md","title":"A","mine_lost":true,)"
              R"("kept_updated_at":"2024-05-02T10:00:00Z","lost_updated_at":"2024-05-01T10:00:00Z"}])");
    EXPECT_EQ(nuvrel::base::json::compact(resolved_conflicts_json(list, LossField::Last)),
              R"([{"path":"general/a.md","title":"A","kept_updated_at":"2024-05-02T10:00:00Z",)"
              R"("lost_updated_at":"2024-05-01T10:00:00Z","mine_lost":true}])");
    // No conflicts give an empty array, not null, so a reader can loop over it without a special
    // case.
    EXPECT_EQ(nuvrel::base::json::compact(resolved_conflicts_json({}, LossField::Last)), "[]");
}

}  // namespace
