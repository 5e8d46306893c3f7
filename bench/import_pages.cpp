// A 10,000-row generic CSV imported as credential pages into a fresh vault, with its commit:
// run_import_task (what the import command runs) and then the history batch's flush of the
// change the command records, against python's csv module writing the same 10,000 small page
// files (tests/peers/import_floor.py), in the same run. Three runs each; prints the medians and
// the ratio of medians, which must stay at most 2.5.
// Usage: bench_import_pages [--rows N] [--runs N] [--once]
// --once: one import and commit of ours and nothing else, for a system-call trace (strace -c -f).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_result.hpp"
#include "history/git_state.hpp"
#include "support/files.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "transfer/vault_import.hpp"
#include "vault/init.hpp"

namespace fs = std::filesystem;
using namespace nuvrel;
using Clock = std::chrono::steady_clock;

namespace {

const std::array<std::uint8_t, 32> kKey = [] {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 29 + 5);
    return k;
}();

std::string generic_rows(int n) {
    std::string s = "Title,Login,Password,Website,Email,Notes,Folder,PIN\n";
    for (int i = 0; i < n; ++i)
        s += fmt::format(
            "Account {0},user{0},secret-{1},https://a{0}.example.org,me{0}@example.org,\"some \"\"quoted\"\" "
            "notes\",Home/Mail{2},{3}\n",
            i, i * 31, i % 9, 1000 + i % 9000);
    return s;
}

using nuvrel::bench::median;

// A vault as creation leaves it for the history: the managed .gitignore, the private folder and
// the first commit.
bool fresh_vault(const fs::path& vault) {
    std::error_code ec;
    fs::create_directories(vault / ".securenotes", ec);
    if (ec) return false;
    return vault::reconcile_gitignore(vault).has_value() && vault::initial_commit(vault).has_value();
}

struct Timing {
    double import_ms = 0;
    double commit_ms = 0;
};

// One import as the command runs it, then the commit the change batch makes of it. The history
// has been opened and has committed once before, as in a vault that is in use.
bool import_once(const fs::path& vault, const std::string& csv, int rows, Timing& t) {
    history::GitState git{history::GitStateOptions{nullptr, /*start_worker=*/false}};
    history::open_git_history(vault, git);
    {
        auto lock = git.lock_commits();
        if (!git.commit_locked(vault, "warm-up")) return false;
    }
    const auto t0 = Clock::now();
    auto out = transfer::run_import_task({csv, transfer::ImportFormat::GenericCsv, "skip", std::nullopt, vault}, kKey,
                                         [](const transfer::ImportCounts&) {});
    const auto t1 = Clock::now();
    if (out.error || out.counts.imported != static_cast<std::uint64_t>(rows)) {
        std::fprintf(stderr, "import failed: %llu of %d imported\n",
                     static_cast<unsigned long long>(out.counts.imported), rows);
        return false;
    }
    if (!history::record_git_change(git, fmt::format("Import {} entries", out.counts.imported))) return false;
    auto id = history::flush_git_batch(git);
    const auto t2 = Clock::now();
    if (!id || !id->has_value()) {
        std::fprintf(stderr, "commit failed: %s\n", id ? "nothing committed" : id.error().display().c_str());
        return false;
    }
    t.import_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    t.commit_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
    return true;
}

double peer_ms(const std::string& csv, const fs::path& out, int runs) {
    const std::string cmd = "/usr/bin/python3 " + std::string(NUVREL_SOURCE_DIR) + "/tests/peers/import_floor.py " +
                            testing::shell_quote(csv) + " " + testing::shell_quote(out.string()) + " " +
                            std::to_string(runs);
    const auto r = testing::run_command(cmd);
    if (r.exit_code != 0) return 0;
    return std::atof(r.out.c_str()) * 1000;
}

}  // namespace

int main(int argc, char** argv) {
    int rows = 10'000;
    int runs = 3;
    bool once = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--once") once = true;
        if (a == "--rows" && i + 1 < argc) rows = std::max(1, std::atoi(argv[++i]));
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    }
    testing::TempDir dir("nuvrel-bench-import");
    const std::string csv = (dir / "generic.csv").string();
    if (!testing::spit(csv, generic_rows(rows))) return 2;

    std::vector<double> ours, imports, commits;
    for (int r = 0; r < (once ? 1 : runs); ++r) {
        const fs::path vault = dir / fmt::format("vault-{}", r);
        Timing t;
        if (!fresh_vault(vault) || !import_once(vault, csv, rows, t)) return 2;
        imports.push_back(t.import_ms);
        commits.push_back(t.commit_ms);
        ours.push_back(t.import_ms + t.commit_ms);
        if (!once) fs::remove_all(vault);
    }
    std::printf("import of %d generic CSV rows: import median %.1f ms, its commit median %.1f ms\n", rows,
                median(imports), median(commits));
    if (once) return 0;

    const double peer = peer_ms(csv, dir.path(), runs);
    if (peer <= 0) {
        std::fprintf(stderr, "python peer did not run\n");
        return 2;
    }
    const double m = median(ours);
    std::printf("python csv writing the same %d files: median %.1f ms\n", rows, peer);
    return bench::print_result("10,000-row CSV import with its commit / python csv writing the files", m, peer, "ms",
                               m / peer, true, 2.5)
               ? 0
               : 1;
}
