// One changed page committed in a large vault: our commit routine against the git command line
// (`git add -A && git commit -q`) on the same vault in the same run. Prints the ratio of medians.
#include "history/commit.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int sh(const std::string& cmd) {
    return nuvrel::testing::run_command(cmd + " >/dev/null 2>&1").exit_code;
}

}  // namespace

int main(int argc, char** argv) {
    int pages = 10'000;
    int rounds = 15;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--pages") pages = std::atoi(argv[i + 1]);
        if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    }
    // --mark: each measured commit of ours is bracketed by a failed access() of a marker path,
    // so a system-call trace (strace -f) can be cut down to the commit alone.
    bool mark = false;
    for (int i = 1; i < argc; ++i) mark = mark || std::string(argv[i]) == "--mark";

    nuvrel::testing::TempDir dir("nuvrel-bench-commit");
    const fs::path vault = dir.path() / "vault";
    const int per_folder = 100;
    for (int n = 0; n < pages; ++n) {
        const fs::path folder = vault / fmt::format("folder-{:03}", n / per_folder);
        if (n % per_folder == 0) fs::create_directories(folder);
        write_page(folder / fmt::format("page-{:05}.md", n), n, 0);
    }
    fs::create_directories(vault / ".securenotes");
    std::ofstream(vault / ".gitignore") << ".securenotes/\n";
    // Each side works on its own copy, as each would in real use (neither sees the other's index).
    const fs::path peer_vault = dir.path() / "peer";
    const std::string q = nuvrel::testing::shell_quote(vault.string());
    const std::string qp = nuvrel::testing::shell_quote(peer_vault.string());
    // No automatic gc: started in the background by the seed commit, it repacks while the vault
    // is copied (and would run beside the measured commits).
    const std::string git_ours = "git -C " + q + " -c user.name=Bench -c user.email=bench@localhost -c gc.auto=0";
    const std::string git = "git -C " + qp + " -c user.name=Bench -c user.email=bench@localhost -c gc.auto=0";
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
        write_page(vault / fmt::format("folder-{:03}", n1 / per_folder) / fmt::format("page-{:05}.md", n1), n1,
                   revision++);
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
        write_page(peer_vault / fmt::format("folder-{:03}", n2 / per_folder) / fmt::format("page-{:05}.md", n2), n2,
                   revision++);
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
    return fsck == 0 ? 0 : 1;
}
