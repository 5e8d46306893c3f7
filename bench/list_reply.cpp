// list_pages as the front end receives it (the command host, the dispatcher, the reply text and
// its {"ok","value"} wrapping) against list_vault_pages on the same open vault of 10,000 pages,
// in the same run and on the same blocking pool the command runs on: a thread whose heap is
// warm from other work lists faster, which is shown too but not what the reply costs. Prints
// both medians and their ratio (target: at most 1.5); the same at 1,000 pages for information,
// and at 50,000 given --large (writing that vault takes minutes).
//
//   bench_list_reply [rounds] [--large] [--vaults DIR]
//     --vaults: the growth vaults made in DIR and kept there (DIR/vault-N), one found there reused
//   bench_list_reply --first VAULT... [rounds]   the first listing of a vault folder the process has
//     not listed (as after the program starts), with and without the listing file of a run before,
//     its wall time and the process's user and kernel time, and the window's first rows from that
//     file; from each vault to one of ten times its pages, the first listing's growth (target: at
//     most 11)
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "bench_result.hpp"
#include "growth_vault.hpp"
#include "host_call.hpp"
#include "page_vault.hpp"
#include "pages/listing.hpp"
#include "platform/cpus.hpp"
#include "processes.hpp"
#include "search/engine.hpp"
#include "search/maintenance.hpp"
#include "shell/app.hpp"
#include "shell/command_thread.hpp"
#include "shell/ipc.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault_state.hpp"

namespace fs = std::filesystem;
using namespace nuvrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPages = 10'000;
constexpr double kTarget = 1.5;

using nuvrel::bench::ms_since;

using nuvrel::bench::median;

using nuvrel::bench::die;

struct Timing {
    double ours = 0, peer = 0, ratio = 0;
    double main_thread = 0;  // the listing on the bench's own thread
    std::size_t reply_bytes = 0;
};

// The reply as the front end receives it, in milliseconds.
double timed_list_pages(shell::CommandHost& host, std::size_t& bytes) {
    const auto t = Clock::now();
    auto reply = host.call_and_wait("list_pages", commands::Arguments());
    if (!reply.ok) die("list_pages: " + reply.json);
    const std::string text = shell::ipc_reply_text(std::move(reply));
    const double ms = ms_since(t);
    bytes = text.size();
    return ms;
}

// Alternates the two sides so drift hits both alike; each pair gives one ratio.
Timing measure(shell::CommandHost& host, base::Runtime& runtime, const fs::path& vault, int pages, int rounds) {
    std::size_t bytes = 0;
    auto ours = [&] { return timed_list_pages(host, bytes); };
    auto list_here = [&] {
        auto t = Clock::now();
        const auto listed = pages::list_vault_pages(vault);
        const double ms = ms_since(t);
        if (listed.size() != static_cast<std::size_t>(pages)) die(fmt::format("listed {} pages", listed.size()));
        return ms;
    };
    auto peer = [&] {
        std::promise<double> done;
        runtime.spawn_blocking([&] { done.set_value(list_here()); });
        return done.get_future().get();
    };
    ours();  // warms the page cache and the heap for both sides
    peer();
    list_here();
    std::vector<double> o, p, r, main_thread;
    for (int i = 0; i < rounds; ++i) {
        const auto [a, b] = bench::alternated(i, ours, peer);
        o.push_back(a);
        p.push_back(b);
        r.push_back(a / b);
        main_thread.push_back(list_here());
    }
    return {median(o), median(p), median(r), median(main_thread), bytes};
}

Timing run_at(const shell::App& app, shell::CommandHost& host, int pages, int rounds) {
    testing::TempDir root("nuvrel-bench-list-reply");
    const fs::path vault = root.path() / "vault";
    bench::make_page_vault(vault, pages);
    auto state = app.state<vault::VaultState>();
    auto random = base::random_array<32>();
    if (!random) die("no random key");
    if (!state->set_vault_path(vault) || !state->set_master_key(base::SecretBytes(random->begin(), random->end())))
        die("the vault state refused the folder");
    return measure(host, app.runtime(), vault, pages, rounds);
}

namespace growth {

const std::string kPassword = "correct horse battery staple";
constexpr double kFirstTarget = 11;  // first call, 10,000 pages against 1,000
constexpr double kRepeatedMs = 120;  // repeated call at 100,000 pages
constexpr double kPeakMb = 250;      // the dev host's peak at 100,000 pages

using nuvrel::bench::call;
using nuvrel::bench::load_average;

// Its index as the program leaves it: the dev host's first unlock then has no page to index again
// beside the list_pages calls whose peak is measured.
void make_vault(const shell::App& app, shell::CommandHost& host, const fs::path& vault, int pages) {
    bench::make_indexed_growth_vault(app, host, vault, pages, kPassword, 10'000, true);
}

struct Row {
    int pages = 0;
    double first = 0, repeated = 0;  // ms, medians
    double rss_mb = 0, peak_mb = 0;  // the dev host's, settled and over its list_pages calls
    std::size_t reply_bytes = 0;
};

// A /proc/PID/status field in MB.
double status_mb(pid_t pid, std::string_view field) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stod(line.substr(field.size() + 1)) / 1024;
    return -1;
}

// The dev host on the vault: once its unlock has settled, its peak is reset and list_pages asked
// `calls` times; the peak over those calls, and what it held before them.
void devhost_peak(const fs::path& vault, int calls, Row& row) {
    const fs::path devhost = fs::read_symlink("/proc/self/exe").parent_path() / "nuvrel-devhost";
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) die("no pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        ::execl(devhost.c_str(), devhost.c_str(), "call", "--vault", vault.c_str(), "--password", kPassword.c_str(),
                "--stdin", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    FILE* out = ::fdopen(from_child[0], "r");
    // Settled: the unlock's own jobs done, the process using almost no CPU for a while.
    const auto give_up = Clock::now() + std::chrono::seconds(120);
    double last = bench::cpu_ms_of(pid);
    for (int quiet = 0; quiet < 3 && Clock::now() < give_up;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double now = bench::cpu_ms_of(pid);
        quiet = now - last < 10 ? quiet + 1 : 0;
        last = now;
    }
    row.rss_mb = status_mb(pid, "VmRSS:");
    {
        std::ofstream clear(fmt::format("/proc/{}/clear_refs", pid));
        clear << "5";  // resets the peak to what is resident now
    }
    char* line = nullptr;
    std::size_t cap = 0;
    for (int i = 0; i < calls; ++i) {
        const std::string ask = "list_pages {}\n";
        if (::write(to_child[1], ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) die("dev host gone");
        const ssize_t n = ::getline(&line, &cap, out);
        if (n <= 0 || line[0] != '[') die("dev host: no listing");
    }
    row.peak_mb = status_mb(pid, "VmHWM:");
    std::free(line);
    ::close(to_child[1]);
    std::fclose(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

Row measure(const shell::App& app, shell::CommandHost& host, const fs::path& vault, int pages, int rounds) {
    Row row;
    row.pages = pages;
    auto state = app.state<vault::VaultState>();
    auto random = base::random_array<32>();
    if (!random) die("no random key");
    if (!state->set_vault_path(vault) || !state->set_master_key(base::SecretBytes(random->begin(), random->end())))
        die("the vault state refused the folder");
    std::vector<double> first, repeated;
    for (int r = 0; r < 3; ++r) {
        pages::drop_kept_listings();
        first.push_back(timed_list_pages(host, row.reply_bytes));
    }
    for (int r = 0; r < rounds; ++r) repeated.push_back(timed_list_pages(host, row.reply_bytes));
    row.first = median(first);
    row.repeated = median(repeated);
    pages::drop_kept_listings();
    devhost_peak(vault, 3, row);
    return row;
}

bool run(const shell::App& app, shell::CommandHost& host, const std::vector<int>& sizes, int rounds,
         const fs::path& kept_vaults) {
    testing::TempDir root("nuvrel-bench-list-growth");
    std::printf("load average before: %s\n", load_average().c_str());
    std::vector<Row> rows;
    for (const int n : sizes) {
        const fs::path dir = kept_vaults.empty() ? root.path() : kept_vaults;
        const fs::path vault = dir / fmt::format("vault-{}", n);
        // A kept vault is whole once its pages are committed, the last step of its making.
        const bool reused = !kept_vaults.empty() && fs::exists(vault) &&
                            testing::run_command("git -C " + testing::shell_quote(vault.string()) +
                                                 " rev-parse -q --verify HEAD >/dev/null")
                                    .exit_code == 0;
        if (!reused) {
            fs::remove_all(vault);
            make_vault(app, host, vault, n);
        }
        rows.push_back(measure(app, host, vault, n, rounds));
        // Each vault goes once measured: three of them would hold some gigabytes of disk.
        if (kept_vaults.empty()) fs::remove_all(vault);
    }
    std::printf("load average after: %s\n", load_average().c_str());
    bool ok = true;
    const Row& small = rows.front();
    for (const Row& r : rows) {
        std::printf(
            "%6d pages: first list_pages %8.1f ms, repeated %7.1f ms; reply %zu bytes; dev host %.0f MB settled, "
            "peak %.0f MB over its list_pages calls\n",
            r.pages, r.first, r.repeated, r.reply_bytes, r.rss_mb, r.peak_mb);
        if (&r == &small) continue;
        // The first call's target is from 1,000 to 10,000 pages; the other sizes' growth is shown,
        // and so is the repeated call's, which is the reply's copy: what fits the caches at the
        // smallest size does not at the others.
        if (r.pages == 10'000 && small.pages == 1'000)
            ok &= bench::print_result("list_pages first call, 10000 pages / 1000", r.first, small.first, "ms",
                                      r.first / small.first, true, kFirstTarget);
        else
            std::printf("growth: list_pages first call, %d pages / %d: %.1f\n", r.pages, small.pages,
                        r.first / small.first);
        std::printf("growth: list_pages repeated, %d pages / %d: %.1f\n", r.pages, small.pages,
                    r.repeated / small.repeated);
        // Each tenfold of pages costs the first call at most its tenfold and a little.
        if (const Row& before = (&r)[-1]; r.pages == 100'000 && before.pages == 10'000)
            ok &= bench::print_result("list_pages first call, 100000 pages / 10000", r.first, before.first, "ms",
                                      r.first / before.first, true, kFirstTarget);
        if (r.pages != 100'000) continue;
        ok &= bench::print_result("list_pages repeated at 100,000 pages / 120 ms", r.repeated, kRepeatedMs, "ms",
                                  r.repeated / kRepeatedMs, true, 1);
        ok &= bench::print_result("dev host peak over list_pages at 100,000 pages / 250 MB", r.peak_mb, kPeakMb, "MB",
                                  r.peak_mb / kPeakMb, true, 1);
    }
    return ok;
}

}  // namespace growth

// The first listing of a vault folder the process has not listed: every page read, as after the
// program starts; wall time and the process's CPU in user and kernel time over it.
namespace first {

using nuvrel::bench::load_average;

struct Cpu {
    double wall = 0, user = 0, sys = 0;  // ms
    long faults = 0;                     // the memory first touched over it
};

double ms_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000;
}

template <class List>
Cpu timed(List list) {
    rusage a{}, b{};
    ::getrusage(RUSAGE_SELF, &a);
    const auto t = Clock::now();
    list();
    Cpu c;
    c.wall = ms_since(t);
    ::getrusage(RUSAGE_SELF, &b);
    c.user = ms_of(b.ru_utime) - ms_of(a.ru_utime);
    c.sys = ms_of(b.ru_stime) - ms_of(a.ru_stime);
    c.faults = b.ru_minflt - a.ru_minflt;
    return c;
}

Cpu median_of(std::vector<Cpu> v) {
    std::sort(v.begin(), v.end(), [](const Cpu& a, const Cpu& b) { return a.wall < b.wall; });
    return v[v.size() / 2];
}

void print(const char* what, const Cpu& c) {
    std::printf("%-44s %8.1f ms wall, %8.1f ms user, %8.1f ms kernel, %7ld pages touched\n", what, c.wall, c.user,
                c.sys, c.faults);
}

// What the window asks for on a screen 1,000 px high.
constexpr std::uint32_t kFirstScreenRows = 41;

struct Listed {
    std::size_t pages = 0;
    Cpu first;  // the first listing, nothing kept before it
};

Listed run_one(const fs::path& vault, int rounds) {
    std::size_t bytes = 0;
    std::vector<Cpu> unkept, kept;
    for (int r = 0; r < rounds; ++r) {
        unkept.push_back(timed([&] { bytes = pages::list_vault_pages_json_unkept(vault).size(); }));
        pages::drop_kept_listings();
        kept.push_back(timed([&] { (void)pages::list_vault_pages_json(vault); }));
    }
    // The same first listing with the listing file a run before this one wrote.
    if (!fs::is_directory(vault / ".securenotes")) die("no .securenotes in the folder: the listing file lives there");
    pages::keep_listings_in_vaults({});
    (void)pages::list_vault_pages_json(vault);
    pages::wait_for_listing_files();
    // Its pages are taken only once their last change lies 2 s before it was written.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    pages::drop_kept_listings();
    (void)pages::list_vault_pages_json(vault);
    pages::wait_for_listing_files();
    std::vector<Cpu> filed;
    std::size_t taken = 0;
    for (int r = 0; r < rounds; ++r) {
        pages::drop_kept_listings();
        std::string reply;
        filed.push_back(timed([&] { reply = pages::list_vault_pages_json(vault); }));
        taken = pages::listing_file_pages(vault);
        if (reply != pages::list_vault_pages_json_unkept(vault)) die("the listing file changed the reply");
    }
    // The window's first screen after a start: from the listing file, before the whole list.
    std::vector<Cpu> first_rows;
    for (int r = 0; r < rounds; ++r) {
        pages::drop_kept_listings();
        first_rows.push_back(timed([&] { (void)pages::list_vault_pages_first_json(vault, kFirstScreenRows); }));
        (void)pages::list_vault_pages_json(vault);
    }
    pages::keep_no_listings();
    const std::size_t pages = pages::list_vault_pages(vault).size();
    pages::drop_kept_listings();
    std::printf("%s: %zu pages, reply %zu bytes; %zu pages taken from the listing file\n", vault.c_str(), pages, bytes,
                taken);
    const Cpu u = median_of(unkept), k = median_of(kept), f = median_of(filed);
    print("every page read, nothing kept", u);
    print("first listing (kept in memory after)", k);
    print("first listing with the listing file", f);
    print("first rows with the listing file", median_of(first_rows));
    bench::print_result(fmt::format("first listing with the listing file / without, {} pages", pages), f.wall, k.wall,
                        "ms", f.wall / k.wall, true, 1);
    return {pages, k};
}

// Each vault's first listing; from one vault to the next of ten times its pages, the growth
// (target: at most 11, so the listing stays about linear).
int run(const std::vector<fs::path>& vaults, int rounds) {
    std::printf("load average before: %s; %zu usable processors\n", load_average().c_str(), platform::usable_cpus());
    std::vector<Listed> listed;
    for (const auto& v : vaults) listed.push_back(run_one(v, rounds));
    bool ok = true;
    for (std::size_t i = 1; i < listed.size(); ++i) {
        const Listed &a = listed[i - 1], &b = listed[i];
        const double more = static_cast<double>(b.pages) / static_cast<double>(std::max<std::size_t>(1, a.pages));
        const double growth = b.first.wall / a.first.wall;
        if (more < 9 || more > 11) {
            std::printf("growth: first listing, %zu pages / %zu: %.1f\n", b.pages, a.pages, growth);
            continue;
        }
        ok &= bench::print_result(fmt::format("first listing, {} pages / {} (per x10 pages)", b.pages, a.pages),
                                  b.first.wall, a.first.wall, "ms", growth, true, 11);
    }
    std::printf("load average after: %s\n", load_average().c_str());
    return ok ? 0 : 1;
}

}  // namespace first

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    bool large_too = false;
    std::vector<int> growth_sizes{1'000, 10'000, 100'000};
    fs::path kept_vaults;
    if (argc >= 3 && std::string_view(argv[1]) == "--first") {
        std::vector<fs::path> vaults;
        int first_rounds = 3;
        for (int i = 2; i < argc; ++i) {
            const std::string_view a = argv[i];
            if (a.find_first_not_of("0123456789") == std::string_view::npos)
                first_rounds = std::max(1, std::atoi(argv[i]));
            else
                vaults.emplace_back(a);
        }
        return first::run(vaults, first_rounds);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--large") {
            large_too = true;
        } else if (a == "--vaults" && i + 1 < argc) {
            kept_vaults = fs::absolute(argv[++i]);
            fs::create_directories(kept_vaults);
        } else if (a == "--no-growth") {
            growth_sizes.clear();
        } else if (a == "--growth-sizes" && i + 1 < argc) {
            growth_sizes.clear();
            std::stringstream list(argv[++i]);
            for (std::string n; std::getline(list, n, ',');) growth_sizes.push_back(std::atoi(n.c_str()));
        } else {
            rounds = std::max(1, std::atoi(argv[i]));
        }
    }
    testing::TempDir home("nuvrel-bench-list-reply-home");
    // The last-vault note and the keychain stay out of the user's own.
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");

    auto app = shell::App::create();
    Timing main_row, small;
    std::optional<Timing> large;
    bool growth_ok = true;
    {
        shell::CommandHost host(app);
        small = run_at(app, host, 1'000, rounds);
        main_row = run_at(app, host, kPages, rounds);
        if (large_too) large = run_at(app, host, 50'000, std::max(1, rounds / 3));
        if (!growth_sizes.empty()) growth_ok = growth::run(app, host, growth_sizes, rounds, kept_vaults);
    }
    app.shutdown();

    std::vector<std::pair<int, Timing>> rows{{1'000, small}, {kPages, main_row}};
    if (large) rows.emplace_back(50'000, *large);
    for (const auto& [n, t] : rows)
        std::printf(
            "%6d pages: list_pages %8.1f ms, list_vault_pages %8.1f ms on the pool (%.2f per pair), %8.1f ms on the "
            "main thread; reply %zu bytes\n",
            n, t.ours, t.peer, t.ratio, t.main_thread, t.reply_bytes);
    const bool ok = bench::print_result("list_pages through the dispatcher / in-process listing, 10,000 pages",
                                        main_row.ours, main_row.peer, "ms", main_row.ratio, true, kTarget);
    return ok && growth_ok ? 0 : 1;
}
