// The real window's page list over vaults of 1,000, 10,000 and 100,000 pages: from the Unlock
// click to the list painted, the frame times while the whole list scrolls (and, printed beside them,
// those of a scroll begun at the first screen while the rest arrives), the window's memory
// (`nuvrel` and its web process) and the last page of the list reached and opened. Each size
// against the smallest, and against the window's budget (1.5 s, 20 ms p99, 700 MB).
// At 100,000 pages, the slowest run's first rows against 1.0 s on two cores or more and 1.5 s on
// one (the cores the bench may use: taskset).
// Run under Xvfb: xvfb-run -a -s "-noreset -screen 0 1600x1000x24" bench_window_list [--sizes 1000,10000,100000]
//   [--rounds 3] [--app PROGRAM]   (the program beside the bench unless named)
//   [--vaults DIR]   the vaults kept in DIR (vault-PAGES), made there when missing, for the next run
//   bench_window_list --make-vault DIR PAGES   only writes the vault (the chromium bench's).
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.hpp"
#include "host_call.hpp"
#include "page_vault.hpp"
#include "pages/page.hpp"
#include "pages/secret.hpp"
#include "platform/cpus.hpp"
#include "processes.hpp"
#include "search/engine.hpp"
#include "search/maintenance.hpp"
#include "shell/app.hpp"
#include "shell/command_thread.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault_state.hpp"

namespace fs = std::filesystem;
using namespace nuvrel;
using bench::call;
using bench::die;
using bench::load_average;
using bench::median;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPassword = "correct horse battery staple";
constexpr double kPaintBudgetMs = 1500, kFrameBudgetMs = 20, kMemoryBudgetMb = 700;
// The first rows at 100,000 pages: on two cores or more, and on one.
constexpr double kFirstRowsMs = 1000, kFirstRowsOneCoreMs = 1500;

// A vault of `pages` pages (growth vault: fifty folders, one in twenty with a sealed secret),
// indexed and committed, packed by git gc from 10,000 pages on, left locked.
void make_vault(const fs::path& vault, int pages) {
    const auto t = Clock::now();
    auto app = shell::App::create();
    {
        shell::CommandHost host(app);
        call(host, "create_vault", {{"password", kPassword}, {"vaultDir", vault.string()}});
        auto key = app.state<vault::VaultState>()->get_master_key();
        if (!key) die("no key after create_vault");
        std::vector<pages::SearchDocument> docs;
        docs.reserve(static_cast<std::size_t>(pages));
        if (!bench::make_growth_vault(vault, pages, std::span<const std::uint8_t>(key->data(), key->size()),
                                      [&](const pages::Page& p) { docs.push_back(pages::build_search_document(p)); }))
            die("could not write the pages");
        call(host, "key_lock_vault", nlohmann::json::object());
        auto index = search::open_search_index(search::search_index_dir(vault));
        if (!index) die(index.error().to_string());
        if (auto r = search::replace_all_search_documents(*index, docs); !r) die(r.error().to_string());
    }
    app.shutdown();
    const std::string git = "git -C " + testing::shell_quote(vault.string()) +
                            " -c user.name=bench -c user.email=bench@localhost -c gc.auto=0";
    if (testing::run_command(git + " add -A >/dev/null 2>&1 && " + git + " commit -qm pages >/dev/null 2>&1")
            .exit_code != 0)
        die("git commit of the pages failed");
    if (pages >= 10'000 && testing::run_command(git + " gc -q >/dev/null 2>&1").exit_code != 0) die("git gc failed");
    std::printf("vault of %d pages made in %.1f s\n", pages, bench::ms_since(t) / 1000);
    std::fflush(stdout);
}

// The window's page driver (test builds): JSON lines into a FIFO, answers appended to FIFO.out.
class Driver {
public:
    explicit Driver(fs::path fifo) : fifo_(std::move(fifo)), out_(fifo_.string() + ".out") {
        fs::remove(fifo_);
        fs::remove(out_);
        if (::mkfifo(fifo_.c_str(), 0600) != 0) die("mkfifo failed");
        fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) die("cannot open the driver's FIFO");
    }
    ~Driver() { ::close(fd_); }
    const fs::path& fifo() const { return fifo_; }

    // BODY run as an async function in the page; its value, or nothing when it failed or took
    // longer than `seconds`.
    std::optional<nlohmann::json> run(const std::string& body, int seconds, pid_t alive) {
        const std::string id = std::to_string(++next_);
        const std::string line = nlohmann::json{{"id", id}, {"js", body}}.dump() + "\n";
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("driver write failed");
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            std::ifstream in(out_);
            std::string text;
            for (std::size_t n = 0; std::getline(in, text); ++n) {
                if (n < seen_) continue;
                if (in.eof()) break;  // a line still being written
                ++seen_;
                auto a = nlohmann::json::parse(text, nullptr, false);
                if (!a.is_object() || a.value("id", std::string()) != id) continue;
                if (a.contains("error")) {
                    std::fprintf(stderr, "page error: %s\n", a["error"].dump().c_str());
                    return std::nullopt;
                }
                return a.value("value", nlohmann::json());
            }
            if (::kill(alive, 0) != 0) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

private:
    fs::path fifo_, out_;
    int fd_ = -1;
    int next_ = 0;
    std::size_t seen_ = 0;
};

// The page's side, shared with the chromium bench: its functions, then the one call.
std::string page_call(const std::string& call) {
    static const std::string text = [] {
        std::ifstream in(fs::path(NUVREL_SOURCE_DIR) / "bench" / "window_list_page.js");
        std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (t.empty()) die("cannot read bench/window_list_page.js");
        return t;
    }();
    return text + "\nreturn await " + call + ";";
}

// Resident memory of a process, in megabytes.
double rss_mb(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// The window's web processes: children of `pid` named WebKitWebProcess.
std::vector<pid_t> web_processes(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream st(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid && text.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
            out.push_back(std::stoi(name));
    }
    return out;
}

struct Run {
    double paint_ms = -1, elements = 0, app_mb = 0, web_mb = 0;
    std::vector<double> gaps;
    // A scroll begun at the first screen while the rest of the list arrives, and when it was in.
    std::vector<double> arriving;
    double whole_ms = -1;
    double later_app_mb = 0, later_web_mb = 0;  // after the second scroll, where there were two
    bool reached = false;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One start of the window on `vault`: unlocked, measured, ended.
Run measure(const std::string& app, const fs::path& home, const fs::path& vault) {
    Driver driver(home / "driver");
    setenv("NUVREL_TEST_PAGE_DRIVER", driver.fifo().c_str(), 1);
    const pid_t pid = bench::spawn({app}, true);
    Run r;
    // Until the gate is there: a call made while the page still loads is dropped with it.
    const auto give_up = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < give_up && ::kill(pid, 0) == 0) {
        auto g = driver.run(page_call("gateShown()"), 10, pid);
        if (g && *g == true) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (auto v = driver.run(page_call(fmt::format("unlock({}, {})", nlohmann::json(vault.string()).dump(),
                                                  nlohmann::json(kPassword).dump())),
                            900, pid);
        v && v->contains("ms")) {
        r.paint_ms = (*v)["ms"].get<double>();
        r.elements = (*v)["elements"].get<double>();
    }
    if (r.paint_ms >= 0) {
        const auto sample = [&](double& app_mb, double& web_mb) {
            app_mb = rss_mb(pid);
            web_mb = 0;
            for (pid_t w : web_processes(pid)) web_mb += rss_mb(w);
        };
        if (auto a = driver.run(page_call("arrivingFrames()"), 900, pid); a && a->is_object()) {
            for (auto& x : (*a)["gaps"]) r.arriving.push_back(x.get<double>());
            r.whole_ms = (*a)["wholeMs"].get<double>();
        }
        // The memory after the first scroll from the first rows, whichever of the two it was.
        if (!r.arriving.empty()) sample(r.app_mb, r.web_mb);
        if (auto g = driver.run(page_call("scrollFrames()"), 900, pid); g && g->is_array())
            for (auto& x : *g) r.gaps.push_back(x.get<double>());
        if (r.arriving.empty())
            sample(r.app_mb, r.web_mb);
        else
            sample(r.later_app_mb, r.later_web_mb);
        if (auto l = driver.run(page_call("lastPage()"), 900, pid); l && l->is_object()) {
            r.reached = (*l)["opened"] == true && (*l)["want"] == (*l)["title"];
            std::printf("  last page: %s (the list's last: %s), opened: %s, of %d listed\n",
                        (*l)["title"].dump().c_str(), (*l)["want"].dump().c_str(),
                        (*l)["opened"] == true ? "yes" : "no", (*l)["listed"].get<int>());
        }
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--make-vault") == 0) {
        make_vault(argv[2], std::atoi(argv[3]));
        return 0;
    }
    std::vector<int> sizes{1'000, 10'000, 100'000};
    int rounds = 3;
    const std::string self = fs::canonical("/proc/self/exe").string();
    std::string app = (fs::path(self).parent_path() / "nuvrel").string();
    fs::path kept_vaults;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--sizes") {
            sizes.clear();
            std::istringstream in(argv[i + 1]);
            for (std::string n; std::getline(in, n, ',');) sizes.push_back(std::stoi(n));
        }
        if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (a == "--app") app = argv[i + 1];
        if (a == "--vaults") kept_vaults = argv[i + 1];
    }
    if (!std::getenv("DISPLAY")) die("bench_window_list needs an X display (run it under xvfb-run)");
    testing::TempDir home("bench-window-list");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    const fs::path runtime = home / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::printf("load average before: %s\n", load_average().c_str());
    std::vector<fs::path> vaults;
    for (int n : sizes) {
        vaults.push_back((kept_vaults.empty() ? home.path() : kept_vaults) / fmt::format("vault-{}", n));
        if (kept_vaults.empty() || !fs::exists(vaults.back())) make_vault(vaults.back(), n);
    }
    // In turns, size after size, so the machine's load falls alike on each.
    std::vector<std::vector<Run>> runs(sizes.size());
    for (int round = 0; round < rounds; ++round)
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            Run r = measure(app, home.path(), vaults[i]);
            std::printf(
                "%6d pages, round %d: painted %.0f ms after Unlock, %.0f elements, frames median %.1f ms, "
                "p99 %.1f ms, worst %.1f ms; nuvrel %.0f MB, web process %.0f MB\n",
                sizes[i], round, r.paint_ms, r.elements, r.gaps.empty() ? -1 : median(r.gaps),
                r.gaps.empty() ? -1 : percentile(r.gaps, 0.99),
                r.gaps.empty() ? -1 : *std::max_element(r.gaps.begin(), r.gaps.end()), r.app_mb, r.web_mb);
            if (!r.arriving.empty())
                std::printf(
                    "    while the rest of the list arrived (whole at %.0f ms): frames p99 %.1f ms, worst %.1f ms; "
                    "after the whole list's scroll: nuvrel %.0f MB, web process %.0f MB\n",
                    r.whole_ms, percentile(r.arriving, 0.99), *std::max_element(r.arriving.begin(), r.arriving.end()),
                    r.later_app_mb, r.later_web_mb);
            std::fflush(stdout);
            if (r.paint_ms < 0 || r.gaps.empty())
                die(fmt::format("the window at {} pages never showed its list", sizes[i]));
            runs[i].push_back(std::move(r));
        }
    std::printf("load average after: %s\n", load_average().c_str());
    bool met = true;
    std::vector<double> paint(sizes.size()), p99(sizes.size()), memory(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::vector<double> ps, qs, ms;
        bool reached = true;
        for (auto& r : runs[i]) {
            ps.push_back(r.paint_ms);
            qs.push_back(percentile(r.gaps, 0.99));
            ms.push_back(r.app_mb + r.web_mb);
            reached = reached && r.reached;
        }
        paint[i] = median(ps), p99[i] = median(qs), memory[i] = median(ms);
        const int n = sizes[i];
        met = bench::print_result(fmt::format("window: list painted after Unlock at {} pages / 1.5 s", n), paint[i],
                                  kPaintBudgetMs, "ms", paint[i] / kPaintBudgetMs, true, 1.0) &&
              met;
        met = bench::print_result(fmt::format("window: scroll frame p99 at {} pages / 20 ms", n), p99[i],
                                  kFrameBudgetMs, "ms", p99[i] / kFrameBudgetMs, true, 1.0) &&
              met;
        met = bench::print_result(fmt::format("window: nuvrel and its web process at {} pages / 700 MB", n), memory[i],
                                  kMemoryBudgetMb, "MB", memory[i] / kMemoryBudgetMb, true, 1.0) &&
              met;
        met = bench::print_result(fmt::format("window: last page reached and opened at {} pages", n), reached ? 1 : 0,
                                  1, "pages", reached ? 1 : 0, false, 1.0) &&
              met;
        if (n == 100'000) {
            // After an unlock the first screen of rows comes in time in every run, not in most.
            const std::size_t cores = platform::usable_cpus();
            const double budget = cores >= 2 ? kFirstRowsMs : kFirstRowsOneCoreMs;
            const double slowest = *std::max_element(ps.begin(), ps.end());
            met = bench::print_result(fmt::format("window: first rows after Unlock at {} pages on {} core{}, slowest "
                                                  "of {} / {:.1f} s",
                                                  n, cores, cores == 1 ? "" : "s", ps.size(), budget / 1000),
                                      slowest, budget, "ms", slowest / budget, true, 1.0) &&
                  met;
        }
        if (i == 0) continue;
        // Grows no faster than the pages do.
        const double more = static_cast<double>(n) / sizes[0];
        met = bench::print_result(fmt::format("window: list painted at {} / at {} pages", n, sizes[0]), paint[i],
                                  paint[0], "ms", paint[i] / paint[0], true, more) &&
              met;
        met = bench::print_result(fmt::format("window: scroll frame p99 at {} / at {} pages", n, sizes[0]), p99[i],
                                  p99[0], "ms", p99[i] / p99[0], true, 1.25) &&
              met;
        met = bench::print_result(fmt::format("window: memory at {} / at {} pages", n, sizes[0]), memory[i], memory[0],
                                  "MB", memory[i] / memory[0], true, more) &&
              met;
    }
    return met ? 0 : 1;
}
