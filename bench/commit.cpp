// One changed page committed in a large vault: our commit routine against the git command line
// (`git add -A && git commit -q`) on the same vault in the same run. Prints the ratio of medians.
// Then the growth: one change committed in vaults of 1,000, 10,000 and 50,000 pages, in turns,
// each against the smallest; and the first commit after opening each of them.
#include "history/commit.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.hpp"
#include "history/git_state.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void write_page(const fs::path& p, int n, int revision) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << "---\nid: page-" << n << "\ntitle: Page " << n << "\n---\n\n# Page " << n << "\n\n";
    for (int i = 0; i < 12; ++i) out << "Line " << i << " of page " << n << ", revision " << revision << ".\n";
}

using nuvrel::bench::median;

int sh(const std::string& cmd) {
    return nuvrel::testing::run_command(cmd + " >/dev/null 2>&1").exit_code;
}

constexpr int kPerFolder = 100;

fs::path page_path(const fs::path& vault, int n) {
    return vault / fmt::format("folder-{:03}", n / kPerFolder) / fmt::format("page-{:05}.md", n);
}

// `pages` pages, 100 to a folder, and a private folder the ignore rules leave out.
void make_vault(const fs::path& vault, int pages) {
    for (int n = 0; n < pages; ++n) {
        if (n % kPerFolder == 0) fs::create_directories(page_path(vault, n).parent_path());
        write_page(page_path(vault, n), n, 0);
    }
    fs::create_directories(vault / ".securenotes");
    std::ofstream(vault / ".gitignore") << ".securenotes/\n";
}

std::string git_in(const fs::path& vault) {
    // No automatic gc: started in the background by a commit, it would run beside the measured ones.
    return "git -C " + nuvrel::testing::shell_quote(vault.string()) +
           " -c user.name=Bench -c user.email=bench@localhost -c gc.auto=0";
}

// One commit through the history state, in milliseconds; negative when it failed.
double timed_commit(nuvrel::history::GitState& state, const fs::path& vault, const std::string& title) {
    const auto t0 = Clock::now();
    std::expected<std::optional<std::string>, nuvrel::history::GitError> id;
    {
        auto lock = state.lock_commits();
        id = state.commit_locked(vault, title);
    }
    const auto t1 = Clock::now();
    if (!id || !id->has_value()) {
        std::fprintf(stderr, "commit failed: %s\n", id ? "nothing committed" : id.error().display().c_str());
        return -1;
    }
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// The growth rows: the same one-change commit in vaults of three sizes, taken in turns so that
// the machine's load falls alike on each.
bool growth(const fs::path& root, int rounds) {
    const int sizes[] = {1'000, 10'000, 50'000};
    constexpr int kSizes = 3;
    fs::path vaults[kSizes];
    for (int i = 0; i < kSizes; ++i) {
        vaults[i] = root / fmt::format("growth-{}", sizes[i]);
        make_vault(vaults[i], sizes[i]);
        const std::string git = git_in(vaults[i]);
        if (sh(git + " init -q") != 0 || sh(git + " add -A") != 0 || sh(git + " commit -q -m seed") != 0) {
            std::fprintf(stderr, "could not prepare the vault with git\n");
            return false;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    int revision = 1;
    const auto open_state = [] {
        return std::make_unique<nuvrel::history::GitState>(
            nuvrel::history::GitStateOptions{nullptr, /*start_worker=*/false});
    };
    // The first commit of each reads the index git wrote and walks the whole tree.
    double after_git[kSizes];
    std::unique_ptr<nuvrel::history::GitState> states[kSizes];
    for (int i = 0; i < kSizes; ++i) {
        states[i] = open_state();
        write_page(page_path(vaults[i], 1), 1, revision++);
        after_git[i] = timed_commit(*states[i], vaults[i], "first");
        if (after_git[i] < 0) return false;
    }
    // A large vault's index file is written after its commit, on a thread of its own. Its wait is
    // taken apart from the commit's, before the next vault's turn, as the seconds between two
    // commits of one vault would: else one vault's file is measured in another's commit.
    std::vector<double> times[kSizes];
    std::vector<double> after[kSizes];
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < kSizes; ++i) {
            const int n = (r * 7919 + 11) % sizes[i];
            write_page(page_path(vaults[i], n), n, revision++);
            const double ms = timed_commit(*states[i], vaults[i], fmt::format("Page {}", n));
            if (ms < 0) return false;
            times[i].push_back(ms);
            const auto t0 = Clock::now();
            (void)states[i]->lock_commits();
            after[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }
    // The first commit after opening the vault again, its index last written by us.
    std::vector<double> reopened[kSizes];
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < kSizes; ++i) {
            states[i] = open_state();
            const int n = (k * 104729 + 5) % sizes[i];
            write_page(page_path(vaults[i], n), n, revision++);
            const double ms = timed_commit(*states[i], vaults[i], "reopened");
            if (ms < 0) return false;
            reopened[i].push_back(ms);
        }
    }
    // git opens the repository afresh at every commit.
    double git_first = 0;
    {
        write_page(page_path(vaults[2], 2), 2, revision++);
        const std::string git = git_in(vaults[2]);
        const auto t0 = Clock::now();
        const int rc = sh(git + " add -A && " + git + " commit -q -m first");
        git_first = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (rc != 0) return false;
    }
    double m[kSizes];
    for (int i = 0; i < kSizes; ++i) {
        m[i] = median(times[i]);
        std::printf(
            "one change at %5d pages: median %.2f ms, then %.2f ms until the index file written after it was in place; "
            "first "
            "after opening again %.1f ms (median of 3); first after git's seed %.1f ms\n",
            sizes[i], m[i], median(after[i]), median(reopened[i]), after_git[i]);
    }
    std::printf("git add -A && git commit -q of one change at 50000 pages: %.1f ms\n", git_first);
    nuvrel::bench::print_result("commit of one change at 10,000 / at 1,000 pages", m[1], m[0], "ms", m[1] / m[0], true,
                                1.5);
    nuvrel::bench::print_result("commit of one change at 50,000 / at 1,000 pages", m[2], m[0], "ms", m[2] / m[0], true,
                                1.5);
    bool clean = true;
    for (const auto& v : vaults) {
        const std::string git = git_in(v);
        clean = clean && sh("git -C " + nuvrel::testing::shell_quote(v.string()) + " fsck --full --strict") == 0 &&
                sh(git + " diff --quiet HEAD") == 0 &&
                nuvrel::testing::run_command(git + " status --porcelain").out.empty();
    }
    std::printf("growth vaults: git fsck, work tree matches HEAD, git status clean: %s\n", clean ? "yes" : "NO");
    return clean;
}

}  // namespace

int main(int argc, char** argv) {
    int pages = 10'000;
    int rounds = 15;
    int growth_rounds = 31;  // 0: no growth rows
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--pages") pages = std::atoi(argv[i + 1]);
        if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (a == "--growth-rounds") growth_rounds = std::atoi(argv[i + 1]);
    }
    // --mark: each measured commit of ours is bracketed by a failed access() of a marker path,
    // so a system-call trace (strace -f) can be cut down to the commit alone.
    bool mark = false;
    for (int i = 1; i < argc; ++i) mark = mark || std::string(argv[i]) == "--mark";

    nuvrel::testing::TempDir dir("nuvrel-bench-commit");
    const fs::path vault = dir.path() / "vault";
    make_vault(vault, pages);
    // Each side works on its own copy, as each would in real use (neither sees the other's index).
    const fs::path peer_vault = dir.path() / "peer";
    const std::string q = nuvrel::testing::shell_quote(vault.string());
    const std::string qp = nuvrel::testing::shell_quote(peer_vault.string());
    // No automatic gc: started in the background by the seed commit, it would repack while the
    // vault is copied.
    const std::string git_ours = git_in(vault);
    const std::string git = git_in(peer_vault);
    if (sh(git_ours + " init -q") != 0 || sh(git_ours + " add -A") != 0 || sh(git_ours + " commit -q -m seed") != 0 ||
        sh("cp -a " + q + " " + qp) != 0) {
        std::fprintf(stderr, "could not prepare the vault with git\n");
        return 1;
    }
    // Let file times fall behind the index time, as in a vault edited over time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The routine as the change batching runs it: through the history state, which keeps the
    // repository open between commits.
    nuvrel::history::GitState state{nuvrel::history::GitStateOptions{nullptr, /*start_worker=*/false}};
    {
        auto lock = state.lock_commits();
        (void)state.commit_locked(vault, "warm-up");
    }
    (void)sh(git + " add -A");
    (void)sh(git + " commit -q -m warm-up");

    std::vector<double> ours, peer;
    int revision = 1;
    for (int r = 0; r < rounds; ++r) {
        const int n1 = (r * 7919) % pages;
        write_page(page_path(vault, n1), n1, revision++);
        if (mark) (void)::access("/nuvrel-bench-commit-begin", F_OK);
        auto t0 = Clock::now();
        std::expected<std::optional<std::string>, nuvrel::history::GitError> id;
        {
            auto lock = state.lock_commits();
            id = state.commit_locked(vault, fmt::format("Page {}", n1));
        }
        auto t1 = Clock::now();
        if (mark) (void)::access("/nuvrel-bench-commit-end", F_OK);
        if (!id || !id->has_value()) {
            std::fprintf(stderr, "commit failed: %s\n", id ? "nothing committed" : id.error().display().c_str());
            return 1;
        }
        ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

        const int n2 = (r * 104729 + 1) % pages;
        write_page(page_path(peer_vault, n2), n2, revision++);
        t0 = Clock::now();
        const int rc = sh(git + " add -A && " + git + " commit -q -m " + nuvrel::testing::shell_quote("Page peer"));
        t1 = Clock::now();
        if (rc != 0) {
            std::fprintf(stderr, "git add/commit failed\n");
            return 1;
        }
        peer.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    const double m_ours = median(ours), m_peer = median(peer);
    std::printf("pages: %d, rounds: %d\n", pages, rounds);
    std::printf("commit_all (one changed page):        median %.2f ms\n", m_ours);
    std::printf("git add -A && git commit -q (same):   median %.2f ms\n", m_peer);
    nuvrel::bench::print_result("commit of one changed page / git add and commit", m_ours, m_peer, "ms",
                                m_ours / m_peer, true, 0.15);
    const int fsck = sh("git -C " + q + " fsck --full --strict") | sh(git_ours + " diff --quiet HEAD");
    std::printf("git fsck --full --strict and work tree matches HEAD: %s\n", fsck == 0 ? "yes" : "NO");
    if (growth_rounds > 0 && !growth(dir.path(), growth_rounds)) return 1;
    return fsck == 0 ? 0 : 1;
}
