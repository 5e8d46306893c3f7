// The local API under many clients at once: wrk readers (keep-alive GETs of a different page of a
// 10,000-page vault each request, as a Notes client) alone, wrk writers (PUTs of pages) alone, and
// both together, against a bare Beast server on the same runtime that answers every GET and every
// PUT with the bytes ours gave; then one writer (one save at a time) alone and beside the readers. The server's threads
// run on two pinned cores, wrk on others. After the last case every written page must be in the index under its new
// word and `git fsck --strict` must pass. Prints reads/s, writes/s and the write p50 and p99 of each case, then
// `result:` rows.
//
//   bench_api_mixed [--seconds N (default 10; the issue's run is 60)] [--pages N] [--cores A,B] [--readers-only]
//
// --readers-only runs the readers-alone pair of cases alone, with the server's pid printed first,
// for a profile or a system call count of the read path.
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/server.hpp"
#include "base/runtime_asio.hpp"
#include "bench_result.hpp"
#include "growth_vault.hpp"
#include "history/git_state.hpp"
#include "host_call.hpp"
#include "page_vault.hpp"
#include "search/engine.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "shell/app.hpp"
#include "shell/command_thread.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "vault/clients.hpp"
#include "vault/vault_state.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace nuvrel;
using nuvrel::bench::die;

namespace {

const std::string kPassword = "correct horse battery staple";
const std::string kToken = "nvrn_" + std::string(64, '5');
constexpr int kReaders = 50;
constexpr int kWriters = 10;
constexpr int kWrittenPages = 1'000;  // the writers' pages: 0 .. kWrittenPages-1

// A different page each request: thread `id` of `threads` walks the vault with a prime stride.
constexpr std::string_view kReaderLua = R"(
local next_id = 0
function setup(thread) thread:set("id", next_id); next_id = next_id + 1 end
function init(args)
  pages = tonumber(args[1]); k = id * 104729
  wrk.headers["Authorization"] = "Bearer " .. args[2]
end
function request()
  k = k + 7919
  local i = k % pages
  return wrk.format("GET", "/api/pages/folder-" .. (i % 50) .. "%2Fpage-" .. i .. ".md")
end
)";

// Each thread writes its own share of the first pages in turn; each body carries a word made for
// that write alone ("zq", the thread, "q", the write's number, in letters), which the index must find.
constexpr std::string_view kWriterLua = R"(
local next_id = 0
function setup(thread) thread:set("id", next_id); next_id = next_id + 1 end
local function letters(n)
  local s = ""
  repeat s = s .. string.char(97 + n % 26); n = math.floor(n / 26) until n == 0
  return s
end
function init(args)
  written = tonumber(args[1]); threads = tonumber(args[3]); n = 0
  wrk.headers["Authorization"] = "Bearer " .. args[2]
  wrk.headers["Content-Type"] = "application/json"
  filler = string.rep("Some ordinary words of a page that a client keeps writing again. ", 20)
end
function request()
  local i = (id + n * threads) % written
  -- One page in twenty holds a secret block, which a Notes client may not overwrite.
  if i % 20 == 0 then i = i + 1 end
  n = n + 1
  local word = "zq" .. letters(id) .. "q" .. letters(n)
  local body = '{"content":"# Written page\\n\\nThe word ' .. word .. ' marks this write.\\n' .. filler .. '\\n"}'
  return wrk.format("PUT", "/api/pages/folder-" .. (i % 50) .. "%2Fpage-" .. i .. ".md", nil, body)
end
-- The first refusal of each thread is shown.
function response(status, headers, body)
  if status ~= 200 and not told then told = true; print("write refused: " .. status .. " " .. body) end
end
)";

// The bare peer: reads each request with Beast and answers GETs and PUTs with fixed bytes.
struct Fixed {
    std::string get_type, get_body, put_type, put_body;
};

asio::awaitable<void> raw_session(tcp::socket sock, const Fixed& fixed) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    for (;;) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const bool get = req.method() == http::verb::get;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, get ? fixed.get_type : fixed.put_type);
        res.body() = get ? fixed.get_body : fixed.put_body;
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !req.keep_alive()) co_return;
    }
}

asio::awaitable<void> raw_accept(tcp::acceptor& acceptor, asio::io_context& loop, const Fixed& fixed) {
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(loop), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto ex = sock.get_executor();
        asio::co_spawn(ex, raw_session(std::move(sock), fixed), asio::detached);
    }
}

struct Reply {
    unsigned status = 0;
    std::string type, body;
};

Reply fetch(std::uint16_t port, http::verb verb, const std::string& target, const std::string& body = {}) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    req.set(http::field::authorization, "Bearer " + kToken);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    return {res.result_int(), std::string(res[http::field::content_type]), std::move(res.body())};
}

std::string page_target(int i) {
    return fmt::format("/api/pages/folder-{}%2Fpage-{}.md", i % 50, i);
}

struct Cores {
    std::vector<int> server, readers, writers;
};

// Two cores for the server, then four for the readers' wrk and two for the writers'.
Cores pick_cores(const std::string& wanted) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) die("no CPU affinity");
    std::vector<int> all;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) all.push_back(c);
    Cores cores;
    if (!wanted.empty()) {
        std::stringstream list(wanted);
        for (std::string n; std::getline(list, n, ',');) cores.server.push_back(std::atoi(n.c_str()));
    } else {
        cores.server.assign(all.begin(), all.begin() + std::min<std::size_t>(2, all.size()));
    }
    std::vector<int> rest;
    for (int c : all)
        if (std::find(cores.server.begin(), cores.server.end(), c) == cores.server.end()) rest.push_back(c);
    if (rest.size() < 2) die("fewer than four cores: the clients would share the server's");
    const std::size_t readers = std::min<std::size_t>(4, rest.size() - 1);
    cores.readers.assign(rest.begin(), rest.begin() + static_cast<long>(readers));
    cores.writers.assign(rest.begin() + static_cast<long>(readers),
                         rest.begin() + static_cast<long>(std::min(rest.size(), readers + 2)));
    return cores;
}

void pin(const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) die("could not pin to the cores");
}

struct WrkRun {
    pid_t pid = -1;
    fs::path out;
};

struct WrkResult {
    double rate = 0;    // requests/s
    double p50_ms = 0;  // latency
    double p99_ms = 0;
    long errors = 0;    // non-2xx replies and socket errors
    long requests = 0;  // answered in the run
    std::string text;
};

WrkRun start_wrk(const std::vector<int>& cores, int threads, int conns, int seconds, const fs::path& script,
                 std::uint16_t port, const std::vector<std::string>& args, const fs::path& out) {
    std::vector<std::string> argv{"wrk",
                                  "-t" + std::to_string(threads),
                                  "-c" + std::to_string(conns),
                                  "-d" + std::to_string(seconds) + "s",
                                  "--timeout",
                                  "10s",
                                  "--latency",
                                  "-s",
                                  script.string(),
                                  fmt::format("http://127.0.0.1:{}", port),
                                  "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid < 0) die("no fork");
    if (pid == 0) {
        pin(cores);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> c;
        for (auto& a : argv) c.push_back(a.data());
        c.push_back(nullptr);
        ::execvp("wrk", c.data());
        ::_exit(127);
    }
    return {pid, out};
}

double latency_ms(const std::string& value, const std::string& unit) {
    const double v = std::stod(value);
    if (unit == "us") return v / 1000;
    if (unit == "s") return v * 1000;
    if (unit == "m") return v * 60'000;
    return v;
}

WrkResult finish_wrk(const WrkRun& run) {
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    std::ifstream in(run.out);
    WrkResult r;
    r.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("wrk failed:\n" + r.text);
    std::smatch m;
    if (std::regex_search(r.text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rate = std::stod(m[1]);
    if (std::regex_search(r.text, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s|m)\b)")))
        r.p50_ms = latency_ms(m[1], m[2]);
    if (std::regex_search(r.text, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)")))
        r.p99_ms = latency_ms(m[1], m[2]);
    if (std::regex_search(r.text, m, std::regex(R"((\d+) requests in)"))) r.requests = std::stol(m[1]);
    if (std::regex_search(r.text, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) r.errors += std::stol(m[1]);
    if (std::regex_search(r.text, m,
                          std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
        for (int g = 1; g <= 4; ++g) r.errors += std::stol(m[g]);
    if (r.rate <= 0) die("no rate in wrk's report:\n" + r.text);
    return r;
}

struct Case {
    std::optional<WrkResult> reads, writes;
};

struct Run {
    const Cores* cores;
    int seconds;
    int pages;
    fs::path reader_lua, writer_lua, work;
};

// CPU time of this process, the servers' threads: wrk runs in children of its own.
double process_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(u.ru_utime) + s(u.ru_stime);
}

Case run_case(const Run& run, std::uint16_t port, bool readers, bool writers, const std::string& name,
              int writer_conns = kWriters) {
    const int reader_threads = static_cast<int>(run.cores->readers.size());
    const int writer_threads = std::min(static_cast<int>(run.cores->writers.size()), writer_conns);
    std::optional<WrkRun> r, w;
    if (readers)
        r = start_wrk(run.cores->readers, reader_threads, kReaders, run.seconds, run.reader_lua, port,
                      {std::to_string(run.pages), kToken}, run.work / (name + "-reads.txt"));
    if (writers)
        w = start_wrk(run.cores->writers, writer_threads, writer_conns, run.seconds, run.writer_lua, port,
                      {std::to_string(kWrittenPages), kToken, std::to_string(writer_threads)},
                      run.work / (name + "-writes.txt"));
    const double cpu_before = process_cpu_seconds();
    Case c;
    if (r) c.reads = finish_wrk(*r);
    if (w) c.writes = finish_wrk(*w);
    const double cpu = process_cpu_seconds() - cpu_before;
    std::printf("%s:", name.c_str());
    if (c.reads)
        std::printf(" %.0f reads/s (p99 %.2f ms, %ld errors)", c.reads->rate, c.reads->p99_ms, c.reads->errors);
    if (c.writes)
        std::printf(" %.0f writes/s (p50 %.2f ms, p99 %.2f ms, %ld errors)", c.writes->rate, c.writes->p50_ms,
                    c.writes->p99_ms, c.writes->errors);
    // The server's CPU time a request, a measure the machine's other load moves less than a rate.
    const long requests = (c.reads ? c.reads->requests : 0) + (c.writes ? c.writes->requests : 0);
    if (requests > 0) std::printf("; server CPU %.1f us a request", cpu * 1e6 / static_cast<double>(requests));
    std::printf("; load %s\n", bench::load_average().c_str());
    for (const auto* w : {&c.reads, &c.writes})
        if (*w && (*w)->errors > 0) std::printf("%s", (*w)->text.c_str());
    std::fflush(stdout);
    return c;
}

// The vault: growth pages, indexed and committed, left locked for the unlock that opens it.
void make_vault(const shell::App& app, shell::CommandHost& host, const fs::path& vault, int pages) {
    bench::make_indexed_growth_vault(app, host, vault, pages, kPassword, 0);
    auto client = vault::new_client_token("Bench", vault::ClientScope::Notes, kToken, {}, std::nullopt);
    if (!vault::save_client_registry(vault, vault::ClientRegistry{1, {client}})) die("registry not written");
    bench::call(host, "unlock_vault", {{"password", kPassword}, {"vaultDir", vault.string()}});
    // The made index's documents carry no file stamps, so the open's catch-up reads every page
    // again; the cases measure the vault once it is done, as an owner's index is at an open.
    app.state<search::SearchState>()->wait_caught_up();
}

// Every page the writers wrote is found in the index under the word its file now holds, and the
// history is sound once the pending change is committed.
void check_written(const shell::App& app, std::uint16_t port, const fs::path& vault) {
    int unwritten = 0;
    std::vector<std::string> wrong;
    const std::regex word_re("The word (zq[a-z]+q[a-z]+) marks");
    for (int i = 0; i < kWrittenPages; ++i) {
        auto page = fetch(port, http::verb::get, page_target(i));
        if (page.status != 200) {
            wrong.push_back(fmt::format("page {}: GET {}", i, page.status));
            continue;
        }
        const std::string content = nlohmann::json::parse(page.body).at("content").get<std::string>();
        std::smatch m;
        if (!std::regex_search(content, m, word_re)) {
            ++unwritten;
            continue;
        }
        auto hits = fetch(port, http::verb::get, "/api/search?q=" + m[1].str());
        const std::string path = fmt::format("folder-{}/page-{}.md", i % 50, i);
        bool found = false;
        if (hits.status == 200)
            for (const auto& h : nlohmann::json::parse(hits.body)) found = found || h.value("path", "") == path;
        if (!found) wrong.push_back(fmt::format("page {}: the index does not find {}", i, m[1].str()));
    }
    if (!wrong.empty()) die(fmt::format("{} written page(s) wrong, first: {}", wrong.size(), wrong.front()));
    if (unwritten == kWrittenPages) die("no page was written");
    if (auto r = history::flush_git_batch(*app.state<history::GitState>()); !r)
        die("the history commit failed: " + r.error().display());
    const auto fsck = testing::run_command("git -C " + testing::shell_quote(vault.string()) + " fsck --strict 2>&1");
    if (fsck.exit_code != 0) die("git fsck --strict: " + fsck.out);
    std::printf("%d of %d writers' pages written; each found under its word; git fsck --strict clean\n",
                kWrittenPages - unwritten, kWrittenPages);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10, pages = 10'000;
    std::string wanted;
    bool readers_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--pages" && i + 1 < argc)
            pages = std::max(kWrittenPages, std::atoi(argv[++i]));
        else if (a == "--cores" && i + 1 < argc)
            wanted = argv[++i];
        else if (a == "--readers-only")
            readers_only = true;
        else
            die("usage: bench_api_mixed [--seconds N] [--pages N] [--cores A,B] [--readers-only]");
    }
    if (testing::run_command("command -v wrk >/dev/null").exit_code != 0) die("wrk is not installed (tools/deps)");
    const Cores cores = pick_cores(wanted);
    // Every thread of the runtime starts after this, on the server's cores.
    pin(cores.server);

    testing::TempDir home("nuvrel-bench-api-mixed-home");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    testing::TempDir root("nuvrel-bench-api-mixed");
    const fs::path vault = root.path() / "vault";

    auto app = shell::App::create();
    bool ok = true;
    // The peer's bytes and port outlive its sessions, which end with the runtime.
    Fixed fixed;
    std::optional<tcp::acceptor> raw;
    {
        shell::CommandHost host(app);
        const auto t = std::chrono::steady_clock::now();
        make_vault(app, host, vault, pages);
        std::printf("vault of %d pages made and unlocked in %.1f s\n", pages, bench::ms_since(t) / 1000);

        auto started = app.state<api::LocalApiState>()->start(shell::make_desktop_host(app), app.runtime(), 0);
        if (!started) die(started.error());
        const std::uint16_t port = started->port;

        // The peer answers with the bytes ours gives: a page read, and the reply to a write.
        auto got = fetch(port, http::verb::get, page_target(kWrittenPages + 1));
        if (got.status != 200) die(fmt::format("GET of a page: {} {}", got.status, got.body));
        fixed.get_type = got.type;
        fixed.get_body = got.body;
        const std::string written = nlohmann::json{{"content", "# Written page\n\nThe first write.\n"}}.dump();
        got = fetch(port, http::verb::put, page_target(kWrittenPages + 1), written);
        if (got.status != 200) die(fmt::format("PUT of a page: {} {}", got.status, got.body));
        fixed.put_type = got.type;
        fixed.put_body = got.body;
        auto parts = base::asio_parts(app.runtime());
        if (!parts) die("the runtime serves no sockets");
        raw.emplace(parts->loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const std::uint16_t raw_port = raw->local_endpoint().port();
        asio::co_spawn(parts->loop, raw_accept(*raw, parts->loop, fixed), asio::detached);

        Run run{&cores, seconds, pages, root.path() / "reader.lua", root.path() / "writer.lua", root.path()};
        std::ofstream(run.reader_lua) << kReaderLua;
        std::ofstream(run.writer_lua) << kWriterLua;
        std::printf("server on cores %s, readers' wrk on %zu, writers' wrk on %zu; %d s a case\n",
                    fmt::format("{}", fmt::join(cores.server, ",")).c_str(), cores.readers.size(), cores.writers.size(),
                    seconds);

        const Case bare_reads = run_case(run, raw_port, true, false, "bare, readers alone");
        if (readers_only) std::printf("server pid %d: ours next\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        const Case reads = run_case(run, port, true, false, "ours, readers alone");
        if (readers_only) {
            ok &= bench::print_result("readers alone: reads/s / bare", reads.reads->rate, bare_reads.reads->rate,
                                      "reads/s", reads.reads->rate / bare_reads.reads->rate, false, 0.5);
            ok &= reads.reads->errors == 0;
            asio::post(parts->loop, [&raw] { raw->close(); });
        } else {
            const Case bare_writes = run_case(run, raw_port, false, true, "bare, writers alone");
            const Case writes = run_case(run, port, false, true, "ours, writers alone");
            const Case bare_mixed = run_case(run, raw_port, true, true, "bare, both");
            const Case mixed = run_case(run, port, true, true, "ours, both");
            // One save at a time: what a person saving a page waits for, alone and beside the readers.
            const Case lone = run_case(run, port, false, true, "ours, one writer alone", 1);
            const Case lone_mixed = run_case(run, port, true, true, "ours, readers and one writer", 1);
            check_written(app, port, vault);

            long errors = 0;
            for (const Case* c : {&reads, &writes, &mixed, &lone, &lone_mixed}) {
                if (c->reads) errors += c->reads->errors;
                if (c->writes) errors += c->writes->errors;
            }
            if (errors > 0) {
                std::printf("%ld error(s) in our server's replies\n", errors);
                ok = false;
            }
            using bench::print_result;
            const auto& R = *reads.reads;
            const auto& W = *writes.writes;
            const auto& MR = *mixed.reads;
            const auto& MW = *mixed.writes;
            ok &= print_result("readers alone: reads/s / bare", R.rate, bare_reads.reads->rate, "reads/s",
                               R.rate / bare_reads.reads->rate, false, 0.5);
            ok &= print_result("readers alone: read p99 / bare (no target)", R.p99_ms, bare_reads.reads->p99_ms, "ms",
                               R.p99_ms / bare_reads.reads->p99_ms, false, 0);
            // Absolute targets: the ratio column carries our own figure.
            ok &= print_result("writers alone: writes/s (target absolute)", W.rate, bare_writes.writes->rate,
                               "writes/s", W.rate, false, 800);
            ok &=
                print_result("writers alone: write p99 / p50", W.p99_ms, W.p50_ms, "ms", W.p99_ms / W.p50_ms, true, 5);
            ok &=
                print_result("both: reads/s / readers alone", MR.rate, R.rate, "reads/s", MR.rate / R.rate, false, 0.5);
            ok &= print_result("both: reads/s / bare", MR.rate, bare_mixed.reads->rate, "reads/s",
                               MR.rate / bare_mixed.reads->rate, false, 0.45);
            ok &= print_result("both: read p99 in ms (target absolute)", MR.p99_ms, bare_mixed.reads->p99_ms, "ms",
                               MR.p99_ms, true, 15);
            ok &= print_result("both: writes/s (target absolute)", MW.rate, bare_mixed.writes->rate, "writes/s",
                               MW.rate, false, 500);
            ok &= print_result("both: write p99 / p50", MW.p99_ms, MW.p50_ms, "ms", MW.p99_ms / MW.p50_ms, true, 5);
            const auto& L = *lone.writes;
            const auto& LM = *lone_mixed.writes;
            ok &= print_result("one writer beside readers: write p50 / alone (no target)", LM.p50_ms, L.p50_ms, "ms",
                               LM.p50_ms / L.p50_ms, false, 0);
            ok &= print_result("one writer beside readers: write p99 / alone (no target)", LM.p99_ms, L.p99_ms, "ms",
                               LM.p99_ms / L.p99_ms, false, 0);
            asio::post(parts->loop, [&raw] { raw->close(); });
        }
    }
    app.shutdown();
    return ok ? 0 : 1;
}
