// The fast staging (stat cache, watched paths, trees updated from the last commit) must give
// exactly the tree that staging the whole work tree gives, whatever happens to the folder
// between commits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "history/commit.hpp"
#include "history/git_state.hpp"
#include "platform/folder_users.hpp"
#include "platform/tree_watcher.hpp"
#include "support/test_clock.hpp"
#include "support/wait.hpp"
#include "vault_repo.hpp"

namespace nuvrel::history {
namespace {

using test::VaultRepo;

std::string head_tree(const VaultRepo& v) {
    return VaultRepo::trim(v.git_ok("rev-parse HEAD^{tree}"));
}

void expect_matches_full_staging(const VaultRepo& v, const std::string& when) {
    auto full = full_stage_tree_id(v.path());
    ASSERT_TRUE(full.has_value()) << full.error().display();
    EXPECT_EQ(head_tree(v), *full) << when;
}

// Fresh: no cache. Own: the cache with our index writer. LibraryCompared: the library writes
// the index, and each file is compared with what our writer would have written. Alternating:
// either at random, so the library also writes over files of ours.
enum class Route { fresh, own, library_compared, alternating };

class StagingEquivalence : public ::testing::TestWithParam<Route> {};

TEST_P(StagingEquivalence, RandomEditsAgreeWithFullStaging) {
    const Route route = GetParam();
    const bool through_state = route != Route::fresh;
    VaultRepo v;
    GitState state{GitStateOptions{nullptr, /*start_worker=*/false}};
    CommitCache& cache = state.commit_cache_for_test();
    std::mt19937 pick(7);
    const auto commit = [&](const std::string& title) {
        if (!through_state) return commit_all(v.path(), title);
        const bool library = route == Route::library_compared || (route == Route::alternating && pick() % 2 == 0);
        cache.set_index_writes(library ? CommitCache::IndexWrites::library_compared : CommitCache::IndexWrites::own);
        auto lock = state.lock_commits();
        return state.commit_locked(v.path(), title);
    };
    v.write(".gitignore", "*.tmp\nbuild/\n");
    std::mt19937 rng(20261215);
    const std::vector<std::string> names = {"a.md",  "b.md",         "dir/c.md",     "dir/sub/d.md", "e/f.md",
                                            "x.tmp", "build/out.md", "dir/sub/g.md", "h.md",         "e/i.md"};
    // A file outside the vault, linked into it: written through the outside name, the vault's
    // folders see no change.
    const auto outside = v.root() / "outside.md";
    std::ofstream(outside) << "outside 0";
    ASSERT_TRUE(commit("seed").has_value());
    int watched = 0;
    for (int round = 0; round < 40; ++round) {
        for (int k = 0; k < 3; ++k) {
            const std::string& name = names[rng() % names.size()];
            switch (rng() % 11) {
                case 0:
                case 1:
                case 2:
                    v.write(name, "round " + std::to_string(round) + " " + std::to_string(rng()));
                    break;
                case 3:
                    v.remove(name);
                    break;
                case 4:
                    v.remove(name.substr(0, name.find('/')));
                    break;  // a whole folder
                case 5: {
                    v.remove(name);
                    std::filesystem::create_directories((v.path() / name).parent_path());
                    std::error_code ec;
                    std::filesystem::create_symlink("target-" + std::to_string(round), v.path() / name, ec);
                    break;
                }
                case 6: {
                    v.write(name, "exec " + std::to_string(round));
                    ::chmod((v.path() / name).c_str(), 0755);
                    break;
                }
                case 7: {  // renamed within the vault
                    const std::string& to = names[rng() % names.size()];
                    std::error_code ec;
                    std::filesystem::create_directories((v.path() / to).parent_path(), ec);
                    std::filesystem::rename(v.path() / name, v.path() / to, ec);
                    break;
                }
                case 8: {
                    v.remove(name);
                    std::filesystem::create_directories((v.path() / name).parent_path());
                    std::error_code ec;
                    std::filesystem::create_hard_link(outside, v.path() / name, ec);
                    break;
                }
                case 9:  // in place, through the outside name
                    std::ofstream(outside, std::ios::binary | std::ios::trunc) << "outside " << round << " " << rng();
                    break;
                case 10:  // the rules change behind the work tree's back
                    std::ofstream(v.path() / ".git/info/exclude", std::ios::binary | std::ios::trunc)
                        << (round % 2 ? "h.md\n" : "e/\n");
                    break;
            }
        }
        // Same size, same second: only the racy rule can notice this one.
        if (round % 5 == 0 && std::filesystem::exists(v.path() / "a.md")) {
            v.write("a.md", "same-size-A");
            ASSERT_TRUE(commit("racy 1").has_value());
            v.write("a.md", "same-size-B");
        }
        auto r = commit("round " + std::to_string(round));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        if (through_state && state.last_staging() == TreeWatch::Staging::watched) ++watched;
        // Read-only checks only: git status would rewrite the index and so reset the cache.
        expect_matches_full_staging(v, "round " + std::to_string(round));
    }
    if (route == Route::library_compared || route == Route::alternating) {
        const auto comparison = cache.index_write_comparison();
        EXPECT_GT(comparison.compared, 0u);
        EXPECT_EQ(comparison.differed, 0u) << "of " << comparison.compared << " index files";
    }
    EXPECT_EQ(v.git_ok("status --porcelain"), "");
    v.expect_fsck_clean();
    // The watched path was taken at all (where the file system reports every change).
    if (through_state && platform::TreeWatcher::reports_all_changes(v.path())) EXPECT_GT(watched, 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, StagingEquivalence,
                         ::testing::Values(Route::fresh, Route::own, Route::library_compared, Route::alternating),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Route::fresh:
                                     return "Fresh";
                                 case Route::own:
                                     return "ThroughState";
                                 case Route::library_compared:
                                     return "LibraryWritesTheIndex";
                                 case Route::alternating:
                                     return "EitherWritesTheIndex";
                             }
                             return "";
                         });

// Many new files at once are looked at for the ignore rules on a few threads: the commit still
// leaves out exactly what full staging leaves out, under rules of every kind and place.
TEST(StagingEquivalence, ManyNewFilesUnderIgnoreRulesAgreeWithFullStaging) {
    VaultRepo v;
    v.write(".gitignore", "*.tmp\n!keep.tmp\nbuild/\nsecret-*\n/top-only.md\n");
    v.write("dir/.gitignore", "*.log\n!important.log\nsub/deep-*\n");
    v.write(".git/info/exclude", "excluded-*\n");
    GitState state{GitStateOptions{nullptr, /*start_worker=*/false}};
    {
        auto lock = state.lock_commits();
        ASSERT_TRUE(state.commit_locked(v.path(), "seed").has_value());
    }
    const std::vector<std::string> forms = {
        "n{}.md",      "n{}.tmp",     "keep.tmp",          "build/b{}.md",       "secret-{}.md",  "excluded-{}.md",
        "top-only.md", "dir/x{}.log", "dir/important.log", "dir/sub/deep-{}.md", "dir/sub/s{}.md"};
    for (int i = 0; i < 3600; ++i) {
        std::string name = forms[static_cast<std::size_t>(i) % forms.size()];
        if (const auto at = name.find("{}"); at != std::string::npos) name.replace(at, 2, std::to_string(i));
        // A third at the top, where the folder's own rules and the anchored one apply.
        v.write((i % 3 == 0 ? std::string() : "f" + std::to_string(i % 7) + "/") + name, "page " + std::to_string(i));
    }
    v.write("top-only.md", "kept out");
    {
        auto lock = state.lock_commits();
        ASSERT_TRUE(state.commit_locked(v.path(), "many").has_value());
    }
    expect_matches_full_staging(v, "many new files");
    const std::string listed = v.git_ok("ls-tree -r --name-only HEAD");
    EXPECT_NE(listed.find("\nn0.md"), std::string::npos);
    EXPECT_NE(listed.find("dir/important.log"), std::string::npos);
    EXPECT_EQ(listed.find("\ndir/x18.log\n"), std::string::npos);
    EXPECT_NE(listed.find("f0/dir/x7.log"), std::string::npos);
    EXPECT_NE(listed.find("f2/keep.tmp"), std::string::npos);
    EXPECT_EQ(listed.find("n1.tmp"), std::string::npos);
    EXPECT_EQ(listed.find("excluded-"), std::string::npos);
    EXPECT_EQ(listed.find("\ntop-only.md"), std::string::npos);
}

// One change between two commits through the state: the commit equals full staging, and it
// took the watched path only where the watch can vouch for the change.
struct WatchCase {
    const char* name;
    std::function<void(const VaultRepo&, testing::TestClock&, GitState&)> change;
    TreeWatch::Staging staging;
};

void PrintTo(const WatchCase& c, std::ostream* os) {
    *os << c.name;
}

class WatchedStaging : public ::testing::TestWithParam<WatchCase> {};

TEST_P(WatchedStaging, AgreesWithFullStagingAndFallsBackWhenInDoubt) {
    const WatchCase& c = GetParam();
    VaultRepo v;
    testing::TestClock clock;
    GitState state{GitStateOptions{&clock, /*start_worker=*/false}};
    const auto commit = [&](const std::string& title) {
        auto lock = state.lock_commits();
        return state.commit_locked(v.path(), title);
    };
    v.write(".gitignore", "*.tmp\n");
    v.write("a.md", "a");
    v.write("dir/b.md", "b");
    v.write("skip.md", "untracked, excluded");
    std::ofstream(v.path() / ".git/info/exclude") << "skip.md\n";
    std::ofstream(v.root() / "outside.md") << "outside";
    std::filesystem::create_hard_link(v.root() / "outside.md", v.path() / "dir/linked.md");
    ASSERT_TRUE(commit("seed").value().has_value());
    EXPECT_EQ(state.last_staging(), TreeWatch::Staging::full_walk);
    clock.advance(std::chrono::seconds{2});

    c.change(v, clock, state);
    auto r = commit("change");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->has_value()) << "the change was committed";
    expect_matches_full_staging(v, c.name);
    if (platform::TreeWatcher::reports_all_changes(v.path())) EXPECT_EQ(state.last_staging(), c.staging);
    EXPECT_EQ(v.git_ok("status --porcelain"), "");
}

using Staging = TreeWatch::Staging;
INSTANTIATE_TEST_SUITE_P(
    Changes, WatchedStaging,
    ::testing::Values(
        WatchCase{"PageEdited", [](const VaultRepo& v, auto&, auto&) { v.write("dir/b.md", "b2"); }, Staging::watched},
        WatchCase{"PageRenamed",
                  [](const VaultRepo& v, auto&, auto&) {
                      std::filesystem::rename(v.path() / "dir/b.md", v.path() / "dir/c.md");
                  },
                  Staging::watched},
        WatchCase{"WrittenThroughAnOutsideLink",
                  [](const VaultRepo& v, auto&, auto&) {
                      std::ofstream(v.root() / "outside.md", std::ios::trunc) << "outside, edited";
                  },
                  Staging::watched},
        WatchCase{"NewFolder", [](const VaultRepo& v, auto&, auto&) { v.write("new/deep/p.md", "p"); },
                  Staging::full_walk},
        WatchCase{"FolderRemoved", [](const VaultRepo& v, auto&, auto&) { v.remove("dir"); }, Staging::full_walk},
        WatchCase{"NestedRepository",
                  [](const VaultRepo& v, auto&, auto&) {
                      v.write("dir/b.md", "b3");
                      std::filesystem::create_directories(v.path() / "dir/.git");
                  },
                  Staging::full_walk},
        WatchCase{"IgnoreFileChanged",
                  [](const VaultRepo& v, auto&, auto&) {
                      v.write("x.tmp", "now kept");
                      v.write(".gitignore", "");
                  },
                  Staging::full_walk},
        WatchCase{"ExcludeRulesChanged",
                  [](const VaultRepo& v, auto&, auto&) {
                      std::ofstream(v.path() / ".git/info/exclude", std::ios::trunc) << "# none\n";
                  },
                  Staging::full_walk},
        WatchCase{"EventsLost",
                  [](const VaultRepo& v, auto&, auto&) {
                      // More events than the system queues: alternate writes are never merged.
                      std::size_t limit = 16384;
                      std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
                      std::ofstream a(v.path() / "a.md", std::ios::binary | std::ios::app);
                      std::ofstream b(v.path() / "dir/b.md", std::ios::binary | std::ios::app);
                      for (std::size_t i = 0; i <= limit; ++i) {
                          a << 'a' << std::flush;
                          b << 'b' << std::flush;
                      }
                  },
                  Staging::full_walk},
        WatchCase{"TimeForAFullWalk",
                  [](const VaultRepo& v, testing::TestClock& clock, auto&) {
                      clock.advance(kFullWalkEvery);
                      v.write("a.md", "a2");
                  },
                  Staging::full_walk},
        WatchCase{"VaultReopened",
                  [](const VaultRepo& v, auto&, GitState& state) {
                      v.write("a.md", "a3");
                      open_git_history(v.path(), state);
                  },
                  Staging::full_walk}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommitCache, FollowsChangesMadeBehindItsBack) {
    VaultRepo v;
    GitState state{GitStateOptions{nullptr, false}};
    const auto commit = [&](const std::string& title) {
        auto lock = state.lock_commits();
        return state.commit_locked(v.path(), title);
    };
    v.write("a.md", "1");
    ASSERT_TRUE(commit("one").value().has_value());

    // Another tool stages and commits in between.
    v.write("b.md", "2");
    v.git_ok("add b.md");
    v.git_ok("commit -q -m outside");
    v.write("c.md", "3");
    auto r = commit("two");
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(v.tree_names(), "a.md\nb.md\nc.md\n");
    expect_matches_full_staging(v, "after an outside commit");

    // The repository is replaced by a new one (as a history reset does).
    std::filesystem::remove_all(v.path() / ".git");
    v.git_ok("init -q");
    v.write("d.md", "4");
    r = commit("three");
    ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "" : r.error().display());
    EXPECT_EQ(v.commit_count(), 1);
    EXPECT_EQ(v.tree_names(), "a.md\nb.md\nc.md\nd.md\n");
    v.expect_fsck_clean();

    // A different vault through the same state.
    VaultRepo other;
    other.write("z.md", "z");
    {
        auto lock = state.lock_commits();
        ASSERT_TRUE(state.commit_locked(other.path(), "other").value().has_value());
    }
    EXPECT_EQ(other.tree_names(), "z.md\n");
    v.write("e.md", "5");
    ASSERT_TRUE(commit("back").value().has_value());
    EXPECT_EQ(v.tree_names(), "a.md\nb.md\nc.md\nd.md\ne.md\n");
}

// A vault of this many pages has its index file written after the commit, on the writer's thread.
constexpr int kLargePages = 5000;

std::string large_page(int n) {
    return "f" + std::to_string(n / 100) + "/p" + std::to_string(n) + ".md";
}

std::string bytes_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct LargeVault {
    VaultRepo v;
    GitState state{GitStateOptions{nullptr, /*start_worker=*/false}};
    LargeVault() {
        for (int n = 0; n < kLargePages; ++n) v.write(large_page(n), "page " + std::to_string(n));
    }
    CommitResult commit(const std::string& title) {
        auto lock = state.lock_commits();
        return state.commit_locked(v.path(), title);
    }
    // Taking the commit lock waits for an index file still being written.
    std::string staged_against_head() {
        auto lock = state.lock_commits();
        return v.git_ok("diff --cached --name-only");
    }
};

// The library, writing every other commit, must find the index as our writer would have left
// it; and once the lock is taken, the file in place stands for the commit.
TEST(CommitCache, LargeIndexWrittenAfterTheCommitAsTheLibraryWouldWriteIt) {
    LargeVault large;
    VaultRepo& v = large.v;
    CommitCache& cache = large.state.commit_cache_for_test();
    ASSERT_TRUE(large.commit("seed").has_value());
    int watched = 0;
    for (int round = 0; round < 12; ++round) {
        const int n = (round * 1777) % kLargePages;
        v.write(large_page(n), "changed " + std::to_string(round));
        if (round == 5) v.write("f49/new.md", "new");
        if (round == 8) v.remove(large_page(7));
        cache.set_index_writes(round % 2 ? CommitCache::IndexWrites::library_compared : CommitCache::IndexWrites::own);
        auto r = large.commit("round " + std::to_string(round));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_TRUE(r->has_value()) << "round " << round;
        if (large.state.last_staging() == TreeWatch::Staging::watched) ++watched;
        EXPECT_EQ(large.staged_against_head(), "") << "round " << round;
    }
    const auto comparison = cache.index_write_comparison();
    EXPECT_GT(comparison.compared, 0u);
    EXPECT_EQ(comparison.differed, 0u) << "of " << comparison.compared << " index files";
    expect_matches_full_staging(v, "after the rounds");
    EXPECT_EQ(v.git_ok("status --porcelain"), "");
    v.expect_fsck_clean();
    if (platform::TreeWatcher::reports_all_changes(v.path())) EXPECT_GT(watched, 0);
}

// Another's lock on the index while a process has the vault open: the commit waits, the other's
// files are left alone; once nobody can hold it, the next commit removes it and reads the index
// from disk again.
TEST(CommitCache, LargeIndexLockedByAnotherWaitsAndIsReadAgain) {
    LargeVault large;
    VaultRepo& v = large.v;
    ASSERT_TRUE(large.commit("seed").has_value());
    v.write(large_page(10), "changed once");
    ASSERT_TRUE(large.commit("once").has_value());
    const auto git_dir = v.path() / ".git";
    std::string before;
    {
        auto lock = large.state.lock_commits();
        before = bytes_of(git_dir / "index");
        std::ofstream(git_dir / "index.lock") << "someone else's";
    }
    const auto holder = testing::run_command("cd " + testing::shell_quote(v.path().string()) +
                                             " && { sleep 600 >/dev/null 2>&1 & echo $!; }");
    ASSERT_EQ(holder.exit_code, 0);
    const pid_t holder_pid = std::stoi(holder.out);
    ASSERT_TRUE(testing::wait_until([&] { return platform::find_process_using(v.path(), git_dir).has_value(); },
                                    std::chrono::seconds{30}, std::chrono::milliseconds{10}));
    v.write(large_page(20), "changed twice");
    const std::string head = v.head();
    auto r = large.commit("twice");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, GitError::Kind::OwnerGit);
    {
        auto lock = large.state.lock_commits();
        EXPECT_EQ(bytes_of(git_dir / "index.lock"), "someone else's");
        EXPECT_TRUE(bytes_of(git_dir / "index") == before) << "the index file is the one before";
    }
    EXPECT_EQ(v.head(), head);
    ::kill(holder_pid, SIGKILL);
    ASSERT_TRUE(testing::wait_until([&] { return !platform::find_process_using(v.path(), git_dir).has_value(); },
                                    std::chrono::seconds{30}, std::chrono::milliseconds{10}));
    v.write(large_page(30), "changed thrice");
    r = large.commit("thrice");
    ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "nothing committed" : r.error().display());
    EXPECT_FALSE(std::filesystem::exists(git_dir / "index.lock"));
    EXPECT_EQ(v.git_ok("show HEAD:" + large_page(20)), "changed twice");
    EXPECT_EQ(large.staged_against_head(), "");
    EXPECT_EQ(v.git_ok("status --porcelain"), "");
    expect_matches_full_staging(v, "after the lock went");
    v.expect_fsck_clean();
}

}  // namespace
}  // namespace nuvrel::history
