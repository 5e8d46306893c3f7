// The short cuts of the request path against their reference paths: requests answered on the
// connection's strand (status, pages read by their path) give the bytes and log lines the
// blocking pool gives, the route match that
// walks patterns in place gives the split match's answer, and the access log's kept month file,
// taken again on the vault files' watch's word, leaves the folder exactly as opening the file
// for each line does.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "api/access_log.hpp"
#include "api/router.hpp"
#include "api/server.hpp"
#include "api/vault_files_watch.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "pages/internal_records.hpp"
#include "support/fake_api_host.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vault/clients.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::api::strand_and_kept_log_test_detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::slurp;
using testing::spit;

// Runs the same input through a quick path and a plain one and compares what each leaves behind.
// The first test starts two servers over one host, vault and log, sends each request to both in
// turn, and cuts the shared log into the lines each one added. The second builds paths from the
// live route table and gives them to both matchers. The third applies one list of steps to two
// vaults and compares their access folders after each; later steps build on earlier ones, so their
// order counts.
const std::string kStrandToken = "nvrn_" + std::string(64, 'a');

// Sends `text` on a new connection and reads until the server closes it.
std::string send_and_read(std::uint16_t port, std::string_view text) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    // A failed connect leaves the result empty, which the caller asserts against: two empty
    // replies would otherwise compare as equal.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        // The end of a reply is known only by the server closing the connection, so the last
        // request in `text` must ask for that or be HTTP/1.0. If the server keeps the connection
        // open, the loop runs out its 30 seconds and returns whatever had arrived.
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            // Waiting in slices of 100 ms lets the loop look at the deadline again. A timeout (0)
            // and a failed poll (-1) are both simply tried again until then.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

// Gives the lines of every month file in the order the files are listed, so a caller can tell new
// lines by comparing sizes before and after. No listing counts as no lines. A line that is not
// JSON makes parse throw, which fails the test.
std::vector<nlohmann::json> log_lines(const fs::path& vault) {
    std::vector<nlohmann::json> out;
    auto months = vault::list_access_log_files(vault);
    if (!months) return out;
    for (const auto& m : *months) {
        std::istringstream in(slurp(vault::access_log_file_path(vault, m)));
        for (std::string l; std::getline(in, l);) {
            auto j = nlohmann::json::parse(l);
            // The only fields that differ between two runs of one request.
            j.erase("ts");
            j.erase("duration_ms");
            out.push_back(std::move(j));
        }
    }
    return out;
}

TEST(StrandRequests, AnswerAndLogAsTheBlockingPoolDoes) {
    testing::TempDir dir("nuvrel-strand");
    fs::create_directories(dir.path() / ".securenotes");
    ASSERT_TRUE(vault::write_config(dir.path(), vault::VaultConfig{}));
    auto client = vault::new_client_token("Strand tool", vault::ClientScope::Notes, kStrandToken, {}, std::nullopt);
    ASSERT_TRUE(vault::save_client_registry(dir.path(), vault::ClientRegistry{1, {client}}));
    auto host = std::make_shared<testing::FakeApiHost>();
    ASSERT_TRUE(host->vault->set_vault_path(dir.path()));
    // Pages read by their path run on the strand too: a page, one with a secret block, an
    // empty file, a FIFO, a folder and links in and out of the vault.
    auto key = base::random_array<32>();
    ASSERT_TRUE(key && host->vault->set_master_key(base::SecretBytes(key->begin(), key->end())));
    const std::string front =
        "---\nid: p-1\ntitle: Plan\ncreated_at: 2026-01-02T03:04:05Z\n"
        "updated_at: 2026-01-02T03:04:05Z\n---\n";
    fs::create_directories(dir.path() / "work" / "dir.md");
    ASSERT_TRUE(spit(dir.path() / "work" / "plan.md", front + "# Plan\r\n\n\"quoted\" caf\xc3\xa9\t\n"));
    ASSERT_TRUE(spit(dir.path() / "work" / "held.md", front + "a\n:::secret[k]\nuser: x\n:::\nb\n"));
    ASSERT_TRUE(spit(dir.path() / "work" / "empty.md", ""));
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here. A
    // read that opened it that way would hold up its thread, and the client would wait out its
    // time limit.
    ASSERT_EQ(::mkfifo((dir.path() / "work" / "fifo.md").c_str(), 0600), 0);
    testing::TempDir outside("nuvrel-strand-outside");
    ASSERT_TRUE(spit(outside.path() / "out.md", front + "outside\n"));
    // This link leads out of the vault by an absolute path, while alias.md below leads to a page
    // in its own folder by a relative one, so both kinds of link are asked for.
    fs::create_symlink(outside.path() / "out.md", dir.path() / "work" / "out.md");
    fs::create_symlink("plan.md", dir.path() / "work" / "alias.md");
    auto runtime = base::make_runtime({2, 2});
    LocalApiState strand_state, pool_state;
    ServerLimits pool_limits;
    // This limit is the only setting in which the two servers differ. They share the host, the
    // vault and the runtime, so a difference in replies points to where the request ran.
    pool_limits.every_request_on_pool = true;
    auto strand = strand_state.start(host, *runtime, 0);
    auto pool = pool_state.start(host, *runtime, 0, pool_limits);
    ASSERT_TRUE(strand && pool);

    const std::string auth = "Authorization: Bearer " + kStrandToken + "\r\n";
    // Holds the blank line that ends the headers as well, so it must come last. The requests that
    // do without it, or that carry a body, write their own blank line.
    const std::string close = "Connection: close\r\n\r\n";
    const std::vector<std::string> requests = {
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        "HEAD /api/status HTTP/1.1\r\nHost: localhost\r\n" + auth + close,
        "GET /api/status?verbose=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        "GET http://127.0.0.1/api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n" + auth + "Connection: close\r\n\r\n{}",
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + close,
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer nvrn_wrong\r\n" + close,
        "GET /api/status HTTP/1.1\r\nHost: elsewhere.example\r\n" + auth + close,
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://site.example\r\n" + auth + close,
        "GET /api/status HTTP/1.0\r\nHost: 127.0.0.1\r\n" + auth + "\r\n",
        "GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        "GET /api/pages/work%2Fplan.md HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        "HEAD /api/pages/work%2Fplan.md HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        "GET /api/pages/work%2Fplan.md?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + close,
        "GET /api/pages/work%2Fheld.md HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        "GET /api/pages/work%2Fempty.md HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        "GET /api/pages/work%2Ffifo.md HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        "GET /api/pages/work%2Fdir.md HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        "GET /api/pages/work%2Fout.md HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        "GET /api/pages/work%2Falias.md HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        "GET /api/pages/work%2F..%2F..%2Fetc%2Fpasswd.md HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        "GET /api/pages/.securenotes%2Fx.md HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        "GET /api/pages/missing.md HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        "GET /api/pages/%FF.md HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        "GET /api/pages/p-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        "DELETE /api/pages/work%2Fmissing.md HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
        // Two on one connection: the first keeps it open for the second.
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
            "\r\nGET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + close,
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r.substr(0, r.find("\r\n")));
        const std::size_t before = log_lines(dir.path()).size();
        const std::string by_strand = send_and_read(strand->port, r);
        const std::size_t mid = log_lines(dir.path()).size();
        const std::string by_pool = send_and_read(pool->port, r);
        ASSERT_FALSE(by_strand.empty());
        EXPECT_EQ(by_strand, by_pool);
        // Each request wrote the same lines (or none) before its reply.
        auto lines = log_lines(dir.path());
        // Must hold before the loop below, which uses the strand's count to index the pool's lines
        // too; with fewer lines from the pool it would read past the end.
        ASSERT_EQ(mid - before, lines.size() - mid);
        for (std::size_t i = 0; i < mid - before; ++i) EXPECT_EQ(lines[before + i], lines[mid + i]);
    }
    // Both servers were started on this runtime, so they are stopped and waited for before it
    // shuts down.
    strand_state.stop_and_wait(60s);
    pool_state.stop_and_wait(60s);
    runtime->shutdown();
}

// Every pattern of the table with its parameters filled in several ways, and near misses of it.
std::vector<std::string> paths_around_the_table() {
    std::vector<std::string> out = {
        "", "/", "/api", "/api/", "//api/status", "/api//status", "/other/status", "api/status", "/API/status"};
    // Each fill stands for a whole parameter: plain text, an escaped slash that must not split the
    // segment, an escaped byte that is not UTF-8, an escaped NUL, text that looks like a
    // placeholder itself, and a word that also occurs as a fixed segment.
    const std::string fills[] = {"x", "work%2Fplan.md", "%FF", "a%00b", "{name}", "status"};
    for (const auto& row : route_table()) {
        for (const auto& fill : fills) {
            std::string path;
            std::string_view rest = row.pattern;
            // Copies the text up to each placeholder, then the fill, and goes on after the closing
            // brace. For a pattern "/a/{x}/b" and the fill "status", the first round gives
            // "/a/status" and leaves "/b", which the second appends. Each '{' in the table needs
            // its '}': without one, close + 1 wraps to 0, nothing is removed and the loop does not
            // end.
            while (!rest.empty()) {
                const auto open = rest.find('{');
                if (open == std::string_view::npos) {
                    path += rest;
                    break;
                }
                const auto close = rest.find('}', open);
                path += rest.substr(0, open);
                path += fill;
                rest.remove_prefix(close + 1);
            }
            out.push_back(path);
            out.push_back(path + "/");
            out.push_back(path + "/more");
            // The last segment is cut off, first with its slash and then without it: "/a/b" gives
            // "/a" and "/a/". A pattern with no placeholder yields the same paths for every fill,
            // which only repeats the comparison.
            out.push_back(path.substr(0, path.rfind('/')));
            out.push_back(path.substr(0, path.rfind('/') + 1));
        }
    }
    return out;
}

TEST(RouteMatchInPlace, AgreesWithTheSplitMatchOnEveryPathAndMethod) {
    // Lower-case "get" and the made-up "BREW" check that both matchers treat a method they may not
    // know alike.
    const char* methods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "get", "BREW"};
    std::size_t routes = 0;
    for (const auto& path : paths_around_the_table()) {
        for (const char* method : methods) {
            SCOPED_TRACE(std::string(method) + " " + path);
            const RouteMatch fast = match_route(method, path);
            const RouteMatch ref = match_route_by_splitting(method, path);
            EXPECT_EQ(fast.kind, ref.kind);
            EXPECT_EQ(fast.is_public, ref.is_public);
            EXPECT_EQ(fast.pattern, ref.pattern);
            EXPECT_EQ(fast.handler, ref.handler);
            EXPECT_EQ(fast.params, ref.params);
            EXPECT_EQ(fast.bad_param, ref.bad_param);
            // Counts matches by the reference, once for each path and method. Without the count,
            // two matchers that found no route for anything would agree everywhere and pass.
            if (ref.kind == RouteMatch::Kind::Route) ++routes;
        }
    }
    // The paths reach real routes, not only the fallback.
    EXPECT_GT(routes, route_table().size());
}

// Everything in the access folder, by name: a link by its target, a folder as such.
std::map<std::string, std::string> folder_of(const fs::path& vault) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    const fs::path dir = vault::access_log_dir(vault);
    // The error code keeps a missing folder from throwing: it gives an empty map, so two vaults
    // without the folder compare as equal. The iterator does not enter folders reached through
    // links.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto rel = fs::relative(it->path(), dir).string();
        // Links must be asked about first, since is_directory follows them and slurp would read
        // the file behind them. Only the last part of the target is kept, so the names of
        // temporary folders do not enter the comparison.
        if (it->is_symlink())
            out[rel] = "link to " + fs::read_symlink(it->path()).filename().string();
        else if (it->is_directory())
            out[rel] = "folder";
        else
            out[rel] = slurp(it->path());
    }
    return out;
}

base::UtcDateTime at_month(int y, unsigned mo, unsigned d = 10) {
    // The result is dereferenced unchecked, so callers must pass a date that exists.
    return *base::UtcDateTime::from_civil(y, mo, d, 9, 30, 0, 0);
}

TEST(KeptAccessLog, LeavesTheFolderAsReopeningForEachLineDoes) {
    testing::TempDir kept("nuvrel-kept-log"), reopened("nuvrel-reopened-log"), elsewhere("nuvrel-log-elsewhere");
    struct Named {
        const char* name;
        std::function<void(const fs::path& vault)> act;  // outside the log's own writes
        base::UtcDateTime ts;
        std::uint32_t retention;
    };
    auto month_file = [](const fs::path& v, std::string_view m) { return vault::access_log_file_path(v, m); };
    // Each step changes the folder if it has an action, then appends one line with the given time
    // and retention. An empty action means only the line is written, which shows whether the log
    // still finds its file after the step before.
    const Named steps[] = {
        {"first line makes the folder", {}, at_month(2026, 1), 12},
        {"a second line of the month", {}, at_month(2026, 1, 11), 12},
        {"the file moved away",
         [&](const fs::path& v) { fs::rename(month_file(v, "2026-01"), vault::access_log_dir(v) / "moved.jsonl"); },
         at_month(2026, 1, 12), 1},
        {"the file deleted", [&](const fs::path& v) { fs::remove(month_file(v, "2026-01")); }, at_month(2026, 1, 13),
         12},
        {"the file replaced by another",
         [&](const fs::path& v) {
             // Written under another name and then renamed over the month's file, so the name is
             // never missing but leads to a different file. A descriptor still open on the old one
             // would write where no name reaches, and the line would be absent from the folder.
             const fs::path tmp = vault::access_log_dir(v) / "replacement";
             ASSERT_TRUE(spit(tmp, "{\"kept\":true}\n"));
             fs::rename(tmp, month_file(v, "2026-01"));
         },
         at_month(2026, 1, 14), 12},
        {"a new month prunes", [&](const fs::path& v) { ASSERT_TRUE(spit(month_file(v, "2025-11"), "{}\n")); },
         at_month(2026, 2), 2},
        {"back in the month before", {}, at_month(2026, 1, 20), 2},
        {"the next month's name is a link",
         [&](const fs::path& v) { fs::create_symlink(elsewhere.path() / "victim", month_file(v, "2026-03")); },
         at_month(2026, 3), 12},
        {"the whole folder moved away",
         [&](const fs::path& v) {
             // The vault's own folder name goes into the target because both vaults move their
             // folder into the same place. An open descriptor follows a renamed file, so a line
             // written to the old file would turn up here, and the check after the loop compares
             // these folders too.
             fs::rename(vault::access_log_dir(v), elsewhere.path() / (v.filename().string() + "-moved"));
         },
         at_month(2026, 3, 11), 12},
        {"then a line of its month again", {}, at_month(2026, 3, 12), 12},
        {"the internal folder swapped for an empty one",
         [&](const fs::path& v) {
             fs::rename(pages::internal_dir(v), elsewhere.path() / (v.filename().string() + "-internal"));
             // The internal folder exists again at once but holds nothing, so a check that only
             // looks for this folder would not notice the swap.
             fs::create_directories(pages::internal_dir(v));
         },
         at_month(2026, 3, 13), 12},
        {"and a line after that", {}, at_month(2026, 3, 14), 12},
    };
    ASSERT_TRUE(spit(elsewhere.path() / "victim", "keep\n"));
    // The kept file is taken again on the watch's word where it can give one, else on a look at its name.
    if (testing::kernel_reports_every_change_under(kept.path())) {
        EXPECT_TRUE(vault_files_look(kept.path()));
    }
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        AccessEntry e;
        e.ts = s.ts;
        // The step's name goes into the line itself, so a line that is lost, doubled or put in the
        // wrong file can be traced to its step.
        e.client_id = s.name;
        e.client_name = "Tool";
        e.scope = vault::ClientScope::Notes;
        e.action = "status";
        e.method = "GET";
        e.target = "/api/status";
        e.status = 200;
        e.duration_ms = 1;
        if (s.act) {
            // Both vaults get the same change before either log writes, so they enter each append
            // in the same state.
            s.act(kept.path());
            s.act(reopened.path());
        }
        auto a = append_access_entry(kept.path(), e, s.retention);
        auto b = append_access_entry_reopening(reopened.path(), e, s.retention);
        EXPECT_EQ(a.has_value(), b.has_value());
        // A refused line is a valid outcome as long as both ways refuse it with the same error
        // text; the folders are compared in either case.
        if (!a && !b) {
            EXPECT_EQ(a.error().to_string(), b.error().to_string());
        }
        EXPECT_EQ(folder_of(kept.path()), folder_of(reopened.path()));
    }
    // One step makes a month's name a link to this file. Unchanged text shows that neither way of
    // appending wrote through the link.
    EXPECT_EQ(slurp(elsewhere.path() / "victim"), "keep\n");
    const auto moved = [&](const testing::TempDir& v) {
        std::map<std::string, std::string> out;
        const fs::path d = elsewhere.path() / (v.path().filename().string() + "-moved");
        // Unlike folder_of, this reads every entry with slurp, so a link among them gives the text
        // of the file it leads to. The iterator throws if the folder was never moved.
        for (const auto& f : fs::directory_iterator(d)) out[f.path().filename().string()] = slurp(f.path());
        return out;
    };
    EXPECT_EQ(moved(kept), moved(reopened));
    // Two empty folders would also compare as equal, so the moved folder must hold something for
    // the check above to mean anything.
    EXPECT_FALSE(moved(kept).empty());
}

}  // namespace
}  // namespace nuvrel::api::strand_and_kept_log_test_detail
