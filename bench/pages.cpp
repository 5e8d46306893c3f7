// Listing a vault of 10,000 pages (walk, read, parse, sort, previews) against
// `grep -rl --include='*.md' '^title:'` over the same folder in the same run.
// Prints both medians and their ratio (target: at most 0.5).
// Then the growth of a page's write: `update_page` of one page and the `git_commit` of that one
// change through the desktop's commands, in vaults of 1,000, 10,000 and 100,000 pages (indexed,
// committed, packed by git gc from 10,000 pages on), in turns, each against the smallest
// (target: at most 1.3). What each write leaves to other threads (the git index file, the search
// index's commit) is waited for between rounds and printed apart.
//
//   bench_pages [--growth-rounds N] [--growth-sizes 1000,10000,100000]   (0 rounds: no growth rows)
//     [--vaults DIR]   the growth vaults kept in DIR (vault-PAGES), made there when missing, for the next run
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/secret.hpp"
#include "bench_result.hpp"
#include "command_calls.hpp"
#include "commands/states.hpp"
#include "growth_vault.hpp"
#include "history/git_state.hpp"
#include "page_vault.hpp"
#include "pages/listing.hpp"
#include "pages/page.hpp"
#include "processes.hpp"
#include "search/engine.hpp"
#include "search/maintenance.hpp"
#include "shell/app.hpp"
#include "shell/command_thread.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault_state.hpp"

namespace fs = std::filesystem;
using namespace nuvrel::pages;

namespace {

constexpr int kPages = 10'000;
constexpr int kRuns = 7;

template <class F>
double median_ms(F&& f) {
    std::vector<double> t;
    for (int r = 0; r < kRuns; ++r) {
        const auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

namespace growth {

using namespace nuvrel;
using bench::die;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

const std::string kPassword = "correct horse battery staple";
constexpr double kTarget = 1.3;
constexpr int kBlocks = 5;

using bench::call;

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Until the unlock's own work (the rotation scan and the other jobs it starts) has ended: the
// process uses almost no CPU for a while.
void wait_until_quiet() {
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    double last = nuvrel::bench::cpu_ms_of(::getpid());
    while (Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double now = nuvrel::bench::cpu_ms_of(::getpid());
        if (now - last < 10) return;
        last = now;
    }
}

// Every file under `dir` read once.
void warm(const fs::path& dir) {
    std::error_code ec;
    std::vector<char> buffer(1 << 20);
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        }
    }
}

void make_vault(const shell::App& app, shell::CommandHost& host, const fs::path& vault, int pages) {
    bench::make_indexed_growth_vault(app, host, vault, pages, kPassword);
}

struct Samples {
    std::vector<double> update, commit, index_file, search_index;
};

// One block of rounds on one vault: unlocked, two writes to warm it, then `rounds` measured ones.
void measure(shell::App& app, shell::CommandHost& host, const fs::path& vault, int pages, int rounds, int& revision,
             Samples& out) {
    call(host, "unlock_vault", {{"password", kPassword}, {"vaultDir", vault.string()}});
    wait_until_quiet();
    // What the unlock wrote goes out first, not in the measured writes' flushes.
    ::sync();
    // The index and the repository as a vault in use keeps them in memory: read once, so that a
    // write is not measured reading back what other work on the machine pushed out of the cache.
    warm(vault / ".securenotes" / "index");
    warm(vault / ".git");
    auto git = app.state<commands::GitState>();
    auto search = app.state<commands::SearchState>();
    for (int r = -2; r < rounds; ++r) {
        // A page without a secret block, another each round.
        int n = (r + 2 + revision) * 7919 % pages;
        if (n % 20 == 0) ++n;
        const nlohmann::json args = {{"path", bench::growth_page_path(n)},
                                     {"content", bench::growth_page_body(n, ++revision)}};
        auto t = Clock::now();
        call(host, "update_page", args);
        const double update = ms_since(t);
        t = Clock::now();
        call(host, "git_commit", nlohmann::json::object());
        const double commit = ms_since(t);
        // A large vault's index file is written after the commit on a thread of its own; its wait is
        // taken apart, as the seconds between two edits would.
        t = Clock::now();
        (void)git->lock_commits();
        const double index_file = ms_since(t);
        // So is the search index's commit of the page, made after the page is answered.
        t = Clock::now();
        search->wait_applied();
        const double search_index = ms_since(t);
        if (r < 0) continue;
        out.update.push_back(update);
        out.commit.push_back(commit);
        out.index_file.push_back(index_file);
        out.search_index.push_back(search_index);
    }
    call(host, "key_lock_vault", nlohmann::json::object());
}

bool run(int rounds, const std::vector<int>& sizes, const fs::path& kept_vaults) {
    testing::TempDir home("nuvrel-bench-pages-home");
    bench::use_home(home.path());
    testing::TempDir root("nuvrel-bench-pages-growth");
    std::printf("load average before: %s\n", load_average().c_str());
    auto app = shell::App::create();
    std::vector<Samples> samples(sizes.size());
    {
        shell::CommandHost host(app);
        std::vector<fs::path> vaults;
        for (const int n : sizes) {
            vaults.push_back((kept_vaults.empty() ? root.path() : kept_vaults) / fmt::format("vault-{}", n));
            if (kept_vaults.empty() || !fs::exists(vaults.back())) make_vault(app, host, vaults.back(), n);
        }
        // The vaults' gigabytes reach the disk before any write is measured: every flush of a
        // measured write would wait for them.
        ::sync();
        // In blocks, each vault in turn, so that the machine's load falls alike on every size.
        int revision = 0;
        for (int block = 0; block < kBlocks; ++block)
            for (std::size_t i = 0; i < sizes.size(); ++i)
                measure(app, host, vaults[i], sizes[i], std::max(1, rounds / kBlocks), revision, samples[i]);
    }
    app.shutdown();
    std::printf("load average after: %s\n", load_average().c_str());
    bool met = true;
    const double update0 = median(samples[0].update), commit0 = median(samples[0].commit);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const double update = median(samples[i].update), commit = median(samples[i].commit);
        std::printf(
            "%6d pages: update_page median %.2f ms, git_commit of that change median %.2f ms, then %.2f ms until the "
            "index file written after it was in place and %.2f ms more until the search index held the page (%zu "
            "rounds)\n",
            sizes[i], update, commit, median(samples[i].index_file), median(samples[i].search_index),
            samples[i].update.size());
        if (i == 0) continue;
        met = bench::print_result(fmt::format("update_page of one page at {} / at {} pages", sizes[i], sizes[0]),
                                  update, update0, "ms", update / update0, true, kTarget) &&
              met;
        met = bench::print_result(fmt::format("git_commit of one change at {} / at {} pages", sizes[i], sizes[0]),
                                  commit, commit0, "ms", commit / commit0, true, kTarget) &&
              met;
    }
    return met;
}

}  // namespace growth

}  // namespace

int main(int argc, char** argv) {
    int growth_rounds = 40;
    std::vector<int> sizes{1'000, 10'000, 100'000};
    fs::path kept_vaults;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--growth-rounds") growth_rounds = std::atoi(argv[i + 1]);
        if (a == "--vaults") kept_vaults = fs::absolute(argv[i + 1]);
        if (a == "--growth-sizes") {
            sizes.clear();
            std::istringstream in(argv[i + 1]);
            for (std::string n; std::getline(in, n, ',');) sizes.push_back(std::stoi(n));
        }
    }
    const fs::path dir = fs::temp_directory_path() / ("nuvrel-bench-pages-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    nuvrel::bench::make_page_vault(dir, kPages);
    const std::string grep = "grep -rl --include='*.md' '^title:' '" + dir.string() + "' > /dev/null";

    std::size_t listed = list_vault_pages(dir).size();  // warm the page cache for both sides
    if (std::system(grep.c_str()) != 0) std::fprintf(stderr, "grep failed\n");

    const double ours = median_ms([&] { listed = list_vault_pages(dir).size(); });
    const double peer = median_ms([&] { (void)std::system(grep.c_str()); });
    fs::remove_all(dir);

    std::printf("pages listed: %zu\n", listed);
    std::printf("list_vault_pages: %.1f ms (median of %d)\n", ours, kRuns);
    std::printf("grep -rl:         %.1f ms (median of %d)\n", peer, kRuns);
    std::printf("ratio ours/grep:  %.2f (target <= 0.5)\n", ours / peer);
    nuvrel::bench::print_result("listing 10,000 pages / grep -rl", ours, peer, "ms", ours / peer, true, 0.5);
    if (listed != static_cast<std::size_t>(kPages)) return 1;
    std::fflush(stdout);
    if (growth_rounds > 0 && sizes.size() > 1 && !growth::run(growth_rounds, sizes, kept_vaults)) return 1;
    return 0;
}
