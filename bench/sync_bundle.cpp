// Snapshot bundles of a large vault: making one against `git bundle create --all`, and applying
// it into an empty repository against `git fetch` + `git checkout` of the same bundle, in the same
// run; and applying the second half of the history into a repository at its middle commit, by
// fast-forward and by merge, against `git fetch` + `git merge`. Prints the ratios of medians; each
// applied repository is checked by git.
// Before them, the snapshot of packed vaults of the growth shape (bench/page_vault.hpp) at 1,000,
// 10,000 and 100,000 pages: `nuvrel-devhost bundle snapshot` against `git bundle create --all`, each
// a whole process on the same pinned processors, its time and peak resident set; git verifies and
// fetches each bundle and checks the fetched repository.
// Options: --pages N --commits N (the vault applied), --rounds N, --growth-pages N,N,... --cpus N,N,...
// applied repository is checked by git. The flush an apply leaves running is waited for untimed.
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_result.hpp"
#include "history/work_tree_files.hpp"
#include "page_vault.hpp"
#include "processes.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "sync/apply.hpp"
#include "sync/bundle.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nuvrel::testing::shell_quote;

namespace {

void write_page(const fs::path& p, int n, int revision) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << "---\nid: page-" << n << "\ntitle: Page " << n << "\ncreated_at: 2024-01-01T00:00:00Z\nupdated_at: 2024-01-"
        << fmt::format("{:02}", 1 + revision % 28) << "T00:00:00Z\n---\n\n# Page " << n << "\n\n";
    for (int i = 0; i < 12; ++i) out << "Line " << i << " of page " << n << ", revision " << revision << ".\n";
}

using nuvrel::bench::median;

int sh(const std::string& cmd) {
    return nuvrel::testing::run_command(cmd + " >/dev/null 2>&1").exit_code;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::vector<int> numbers(const std::string& list) {
    std::vector<int> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(std::atoi(item.c_str()));
    return out;
}

// The two highest-numbered processors this process may use.
std::vector<int> default_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> all;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) all.push_back(c);
    if (all.size() > 2) all.erase(all.begin(), all.end() - 2);
    return all;
}

std::string load_average() {
    std::string one, five, fifteen;
    std::ifstream("/proc/loadavg") >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// A vault of the growth shape, its pages arriving over ten commits, each also editing one in a
// hundred of the pages before it; packed by git's gc from 10,000 pages on, then one more commit of
// a few edits whose objects stay loose, as in a vault in use.
bool make_growth_vault(const fs::path& vault, int pages, const std::string& git) {
    using nuvrel::bench::kGrowthShape;
    const std::string qv = shell_quote(vault.string());
    fs::create_directories(vault);
    if (sh(git + qv + " init -q -b main") != 0) return false;
    const int commits = 10;
    std::size_t bytes = 0;
    const auto t0 = Clock::now();
    auto commit = [&](int c) {
        return sh(git + qv + " add -A") == 0 &&
               sh(git + qv + " commit -q -m " + shell_quote(fmt::format("c{}", c))) == 0;
    };
    for (int c = 0; c < commits; ++c) {
        const int from = pages * c / commits, to = pages * (c + 1) / commits;
        for (int i = from; i < to; ++i) bytes += nuvrel::bench::write_vault_page(vault, i, pages, kGrowthShape);
        for (int i = 0; i < from; i += 100)
            nuvrel::bench::write_vault_page(vault, (i * 7 + c) % from, pages, kGrowthShape, c);
        if (!commit(c)) return false;
    }
    const double committed = ms_since(t0);
    if (pages >= 10'000 && sh(git + qv + " gc -q") != 0) return false;
    for (int i = 0; i < 20; ++i)
        nuvrel::bench::write_vault_page(vault, (i * 7919) % pages, pages, kGrowthShape, commits);
    if (!commit(commits)) return false;
    std::printf("growth %d pages: about %zu bytes a page; made in %.1f s, of which git's gc %.1f s\n", pages,
                bytes / static_cast<std::size_t>(pages), ms_since(t0) / 1000, (ms_since(t0) - committed) / 1000);
    return true;
}

struct Snapshots {
    double ours_ms = 0, git_ms = 0, ours_mb = 0, git_mb = 0;
};

// The snapshot of a growth vault of `pages` against git's bundle of it, `rounds` alternated pairs;
// none when a snapshot fails or git does not take it.
std::optional<Snapshots> snapshot_growth(const fs::path& dir, int pages, int rounds, const std::vector<int>& cpus,
                                         const std::string& git) {
    const fs::path vault = dir / fmt::format("growth-{}", pages);
    if (!make_growth_vault(vault, pages, git)) {
        std::fprintf(stderr, "could not make the %d-page vault\n", pages);
        return std::nullopt;
    }
    const std::string devhost = (fs::read_symlink("/proc/self/exe").parent_path() / "nuvrel-devhost").string();
    const fs::path ours_file = dir / "growth-ours.bundle", git_file = dir / "growth-git.bundle";
    std::vector<double> ours_ms, git_ms, ours_mb, git_mb;
    bool ran = true;
    for (int r = 0; r < rounds; ++r) {
        auto [o, g] = nuvrel::bench::alternated(
            r,
            [&] {
                return nuvrel::bench::measured({devhost, "bundle", "snapshot", vault.string()}, ours_file, cpus);
            },
            [&] {
                return nuvrel::bench::measured(
                    {"git", "-C", vault.string(), "bundle", "create", "-q", git_file.string(), "--all"}, "/dev/null",
                    cpus);
            });
        ran = ran && o.ms >= 0 && g.ms >= 0;
        ours_ms.push_back(o.ms);
        git_ms.push_back(g.ms);
        ours_mb.push_back(o.peak_mb);
        git_mb.push_back(g.peak_mb);
    }
    if (!ran) {
        std::fprintf(stderr, "a snapshot of the %d-page vault failed\n", pages);
        return std::nullopt;
    }
    // git verifies the bundle, fetches every branch of it, and finds the fetched repository whole,
    // holding exactly the objects the vault's references reach.
    const fs::path fetched = dir / "growth-fetched";
    const std::string qf = shell_quote(fetched.string()), qb = shell_quote(ours_file.string());
    fs::create_directories(fetched);
    const auto count_of = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    const bool taken =
        sh(git + qf + " init -q -b unborn") == 0 && sh(git + qf + " bundle verify " + qb) == 0 &&
        sh(git + qf + " fetch -q " + qb + " 'refs/heads/*:refs/heads/*'") == 0 &&
        sh(git + qf + " fsck --full --strict") == 0 &&
        nuvrel::testing::run_command(git + qf + " rev-parse main").out ==
            nuvrel::testing::run_command(git + shell_quote(vault.string()) + " rev-parse main").out &&
        count_of(nuvrel::testing::run_command(git + qf + " rev-list --objects --all").out) ==
            count_of(nuvrel::testing::run_command(git + shell_quote(vault.string()) + " rev-list --objects --all").out);
    std::printf(
        "growth %d pages: snapshot median %.1f ms, peak %.1f MB, %ju bytes; git bundle create --all %.1f ms, "
        "peak %.1f MB, %ju bytes; git verifies, fetches and checks it: %s\n",
        pages, median(ours_ms), median(ours_mb), static_cast<std::uintmax_t>(fs::file_size(ours_file)), median(git_ms),
        median(git_mb), static_cast<std::uintmax_t>(fs::file_size(git_file)), taken ? "yes" : "NO");
    fs::remove_all(vault);
    fs::remove_all(fetched);
    fs::remove(ours_file);
    fs::remove(git_file);
    if (!taken) return std::nullopt;
    return Snapshots{median(ours_ms), median(git_ms), median(ours_mb), median(git_mb)};
}

// The snapshot rows of every growth size and their growth from the smallest; false when git did
// not take a bundle.
bool snapshot_growth_rows(const fs::path& dir, const std::vector<int>& sizes, int rounds, std::vector<int> cpus,
                          const std::string& git) {
    if (cpus.empty()) cpus = default_cpus();
    std::string pinned;
    for (const int c : cpus) pinned += (pinned.empty() ? "" : ",") + std::to_string(c);
    std::printf("growth: pinned to processors %s; load average before %s\n", pinned.c_str(), load_average().c_str());
    std::vector<std::pair<int, Snapshots>> done;
    for (const int pages : sizes) {
        auto s = snapshot_growth(dir, pages, rounds, cpus, git);
        if (!s) return false;
        done.emplace_back(pages, *s);
        nuvrel::bench::print_result(fmt::format("bundle snapshot {} pages / git bundle create --all", pages),
                                    s->ours_ms, s->git_ms, "ms", s->ours_ms / s->git_ms, true, 3.0);
        if (done.size() > 1) {
            const auto& [small, first] = done.front();
            const double grown = static_cast<double>(pages) / small;
            nuvrel::bench::print_result(fmt::format("bundle snapshot {} / {} pages", pages, small), s->ours_ms,
                                        first.ours_ms, "ms", s->ours_ms / first.ours_ms, true, grown);
        }
        if (pages == 100'000) {
            nuvrel::bench::print_result("bundle snapshot 100000 pages / 3 s", s->ours_ms, 3000.0, "ms",
                                        s->ours_ms / 3000.0, true, 1.0);
            nuvrel::bench::print_result("bundle snapshot 100000 pages peak / 120 MB", s->ours_mb, 120.0, "MB",
                                        s->ours_mb / 120.0, true, 1.0);
        }
    }
    std::printf("growth: load average after %s\n", load_average().c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int pages = 10'000;
    int commits = 20;
    int rounds = 3;
    std::vector<int> growth_pages = {1'000, 10'000, 100'000};
    std::vector<int> cpus;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--pages") pages = std::atoi(argv[i + 1]);
        if (a == "--commits") commits = std::atoi(argv[i + 1]);
        if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (a == "--growth-pages") growth_pages = numbers(argv[i + 1]);
        if (a == "--cpus") cpus = numbers(argv[i + 1]);
    }
    pages = std::max(pages, 1);
    commits = std::max(commits, 1);
    rounds = std::max(rounds, 1);

    nuvrel::testing::TempDir dir("nuvrel-bench-sync");
    const fs::path vault = dir.path() / "vault";
    // A commit's automatic repacking runs to its end before the next step: detached, it could still be
    // running during the timings, and whether git reuses packed deltas would depend on the race.
    const std::string git = "git -c user.name=Bench -c user.email=bench@localhost -c gc.autoDetach=false -C ";
    const std::string qv = shell_quote(vault.string());
    if (!snapshot_growth_rows(dir.path(), growth_pages, rounds, cpus, git)) return 1;
    fs::create_directories(vault);
    if (sh(git + qv + " init -q -b main") != 0) {
        std::fprintf(stderr, "git init failed\n");
        return 1;
    }
    // The pages arrive over the commits; each commit also edits a few earlier ones.
    const int per_folder = 100;
    const int per_commit = (pages + commits - 1) / commits;
    int written = 0;
    for (int c = 0; c < commits; ++c) {
        for (int k = 0; k < per_commit && written < pages; ++k, ++written) {
            const fs::path folder = vault / fmt::format("folder-{:03}", written / per_folder);
            fs::create_directories(folder);
            write_page(folder / fmt::format("page-{:05}.md", written), written, c);
        }
        for (int e = 0; e < 50 && written > 0; ++e) {
            const int n = (c * 7919 + e * 104729) % written;
            write_page(vault / fmt::format("folder-{:03}", n / per_folder) / fmt::format("page-{:05}.md", n), n, c + 1);
        }
        if (sh(git + qv + " add -A") != 0 ||
            sh(git + qv + " commit -q -m " + shell_quote(fmt::format("c{}", c))) != 0) {
            std::fprintf(stderr, "git commit failed\n");
            return 1;
        }
    }

    std::vector<double> create_ours, create_git, apply_ours, apply_git;
    nuvrel::sync::Bytes bundle;
    const fs::path bundle_file = dir.path() / "ours.bundle";
    bool checked = true;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        auto made = nuvrel::sync::create_snapshot_bundle(vault);
        create_ours.push_back(ms_since(t0));
        if (!made) {
            std::fprintf(stderr, "snapshot failed: %s\n", made.error().to_string().c_str());
            return 1;
        }
        bundle = std::move(*made);

        const fs::path git_bundle = dir.path() / fmt::format("git-{}.bundle", r);
        t0 = Clock::now();
        const int rc = sh(git + qv + " bundle create -q " + shell_quote(git_bundle.string()) + " --all");
        create_git.push_back(ms_since(t0));
        if (rc != 0) {
            std::fprintf(stderr, "git bundle create failed\n");
            return 1;
        }

        const fs::path ours_repo = dir.path() / fmt::format("apply-ours-{}", r);
        fs::create_directories(ours_repo);
        if (sh(git + shell_quote(ours_repo.string()) + " init -q") != 0) return 1;
        t0 = Clock::now();
        auto applied = nuvrel::sync::apply_bundle(ours_repo, bundle);
        apply_ours.push_back(ms_since(t0));
        // The apply's flush of the checked-out files runs after it, not during the peer's run.
        nuvrel::history::wait_for_checkout_flushes();
        if (!applied || applied->blocked) {
            std::fprintf(stderr, "apply failed: %s\n", applied ? "blocked" : applied.error().to_string().c_str());
            return 1;
        }

        // The peer takes the same bundle from a file.
        std::ofstream(bundle_file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bundle.data()), static_cast<std::streamsize>(bundle.size()));
        const fs::path git_repo = dir.path() / fmt::format("apply-git-{}", r);
        fs::create_directories(git_repo);
        const std::string qg = shell_quote(git_repo.string());
        if (sh(git + qg + " init -q -b unborn") != 0) return 1;
        t0 = Clock::now();
        const int frc = sh(git + qg + " fetch -q " + shell_quote(bundle_file.string()) +
                           " 'refs/heads/*:refs/heads/*' && " + git + qg + " checkout -q main");
        apply_git.push_back(ms_since(t0));
        if (frc != 0) {
            std::fprintf(stderr, "git fetch/checkout failed\n");
            return 1;
        }

        const std::string qo = shell_quote(ours_repo.string());
        checked = checked && sh(git + qo + " fsck --full --strict") == 0 && sh(git + qo + " diff --quiet HEAD") == 0 &&
                  nuvrel::testing::run_command(git + qo + " rev-parse HEAD").out ==
                      nuvrel::testing::run_command(git + qv + " rev-parse HEAD").out;
        fs::remove_all(ours_repo);
        fs::remove_all(git_repo);
        fs::remove(git_bundle);
    }

    // A device at the middle commit takes the rest of the history: by fast-forward, and by a merge
    // once it has a commit of its own (a new page, so no path of both sides). The peer fetches the
    // same bundle and merges.
    const std::string half =
        nuvrel::testing::run_command(git + qv + " rev-parse HEAD~" + std::to_string(commits / 2)).out;
    if (half.size() < 40 || sh(git + qv + " branch -f bench-half " + half.substr(0, 40)) != 0) return 1;
    auto rest = nuvrel::sync::create_incremental_bundle(vault, half.substr(0, 40));
    if (!rest || rest->empty()) {
        std::fprintf(stderr, "incremental bundle failed\n");
        return 1;
    }
    const fs::path rest_file = dir.path() / "rest.bundle";
    std::ofstream(rest_file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(rest->data()), static_cast<std::streamsize>(rest->size()));
    const std::string vault_tree = nuvrel::testing::run_command(git + qv + " rev-parse HEAD^{tree}").out;
    // A repository at the middle commit, with a commit of its own when `local_commit`.
    auto at_half = [&](const fs::path& repo, bool local_commit) {
        const std::string q = shell_quote(repo.string());
        fs::create_directories(repo);
        bool ok = sh(git + q + " init -q -b unborn") == 0 &&
                  sh(git + q + " fetch -q " + qv + " refs/heads/bench-half:refs/heads/main") == 0 &&
                  sh(git + q + " checkout -q main") == 0;
        if (ok && local_commit) {
            fs::create_directories(repo / "local");
            write_page(repo / "local" / "page-local.md", pages, 0);
            ok = sh(git + q + " add -A") == 0 && sh(git + q + " commit -q -m local") == 0;
        }
        return ok;
    };
    std::vector<double> ff_ours, ff_git, merge_ours, merge_git;
    for (int r = 0; r < rounds; ++r) {
        for (const bool merge : {false, true}) {
            const fs::path ours_repo = dir.path() / fmt::format("advance-ours-{}", r);
            const fs::path git_repo = dir.path() / fmt::format("advance-git-{}", r);
            if (!at_half(ours_repo, merge) || !at_half(git_repo, merge)) {
                std::fprintf(stderr, "git clone at the middle commit failed\n");
                return 1;
            }
            auto t0 = Clock::now();
            auto applied = nuvrel::sync::apply_bundle(ours_repo, *rest);
            (merge ? merge_ours : ff_ours).push_back(ms_since(t0));
            nuvrel::history::wait_for_checkout_flushes();
            if (!applied || applied->blocked) {
                std::fprintf(stderr, "apply failed: %s\n", applied ? "blocked" : applied.error().to_string().c_str());
                return 1;
            }
            const std::string qg = shell_quote(git_repo.string());
            t0 = Clock::now();
            const int grc =
                sh(git + qg + " fetch -q " + shell_quote(rest_file.string()) + " HEAD:refs/remotes/in/main && " + git +
                   qg + (merge ? " merge -q --no-edit in/main" : " merge -q --ff-only in/main"));
            (merge ? merge_git : ff_git).push_back(ms_since(t0));
            if (grc != 0) {
                std::fprintf(stderr, "git fetch/merge failed\n");
                return 1;
            }
            const std::string qo = shell_quote(ours_repo.string());
            // The merged tree is the incoming one with the local page added, as git's merge makes it.
            const std::string want =
                merge ? nuvrel::testing::run_command(git + qg + " rev-parse HEAD^{tree}").out : vault_tree;
            checked = checked && sh(git + qo + " fsck --full --strict") == 0 &&
                      sh(git + qo + " diff --quiet HEAD") == 0 &&
                      nuvrel::testing::run_command(git + qo + " rev-parse HEAD^{tree}").out == want;
            fs::remove_all(ours_repo);
            fs::remove_all(git_repo);
        }
    }

    std::printf("pages: %d, commits: %d, rounds: %d, bundle: %zu bytes\n", pages, commits, rounds, bundle.size());
    std::printf("create_snapshot_bundle:            median %.1f ms\n", median(create_ours));
    std::printf("git bundle create --all:           median %.1f ms\n", median(create_git));
    std::printf("apply_bundle into an empty repo:   median %.1f ms\n", median(apply_ours));
    std::printf("git fetch + git checkout (same):   median %.1f ms\n", median(apply_git));
    std::printf("apply_bundle, fast-forward:        median %.1f ms (%zu bytes)\n", median(ff_ours), rest->size());
    std::printf("git fetch + git merge --ff-only:   median %.1f ms\n", median(ff_git));
    std::printf("apply_bundle, merge:               median %.1f ms\n", median(merge_ours));
    std::printf("git fetch + git merge:             median %.1f ms\n", median(merge_git));
    nuvrel::bench::print_result("bundle create / git bundle create", median(create_ours), median(create_git), "ms",
                                median(create_ours) / median(create_git), true, 2.0);
    nuvrel::bench::print_result("bundle apply / git fetch and checkout", median(apply_ours), median(apply_git), "ms",
                                median(apply_ours) / median(apply_git), true, 1.2);
    nuvrel::bench::print_result("bundle fast-forward / git fetch and merge --ff-only", median(ff_ours), median(ff_git),
                                "ms", median(ff_ours) / median(ff_git), true, 1.2);
    nuvrel::bench::print_result("bundle merge / git fetch and merge", median(merge_ours), median(merge_git), "ms",
                                median(merge_ours) / median(merge_git), true, 1.2);
    std::printf("git fsck --full --strict, work tree matches HEAD, same HEAD or merged tree: %s\n",
                checked ? "yes" : "NO");
    return checked ? 0 : 1;
}
