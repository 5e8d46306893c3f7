// Many pages imported at once, as the import commands run them, each against a peer in the same run:
// - a 10,000-row generic CSV imported as credential pages into a fresh vault, with its commit
//   (run_import_task, then the history batch's flush of the change the command records), against
//   python's csv module writing the same 10,000 small page files (tests/peers/import_floor.py);
// - 10,000 KeePass entries previewed (the preview's items and reply), imported (pages, index,
//   recorded change) as the command does up to its reply, against `keepassxc-cli import` of the same
//   XML into a new database; quiet, and each side beside another process writing 200 MB to the same
//   disk. What the command leaves to after its reply, the index's catch-up and the history's batch
//   commit, is waited for and shown, untimed;
// - the CSV import with its commit at 1,000, 10,000 and 100,000 rows, each against the smallest.
// Three runs each (one at 100,000 rows); medians, rounds alternated between ours and the peer.
// The vaults of a run stay until every run is done: on a file system that holds back the
// numbers of files deleted in the last seconds, creating many files just after deleting many
// costs far more, and would weigh on whoever comes after. After each side's run, untimed, the
// file system is flushed: python leaves its files to be written later, and the import's flush
// of its pages would otherwise write them too.
// Usage: bench_import_pages [--runs N] [--no-growth] [--keepass-only] [--once csv|keepass] [--rows N]
// --keepass-only: the KeePass rows alone.
// --once: one import and commit of ours and nothing else (default 10,000 rows), for a system-call
// trace (strace -c -f).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/secret.hpp"
#include "bench_result.hpp"
#include "history/git_state.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "support/files.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "transfer/import.hpp"
#include "transfer/vault_import.hpp"
#include "vault/init.hpp"

namespace fs = std::filesystem;
using namespace nuvrel;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::ms_since;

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

// A KeePass 2 XML export of `n` entries in fifty groups under the root, as keepassxc-cli reads it.
std::string keepass_xml(int n) {
    const auto uuid = [](int i, int kind) {
        std::array<std::uint8_t, 16> b{};
        for (int k = 0; k < 4; ++k) b[k] = static_cast<std::uint8_t>(i >> (8 * k));
        b[15] = static_cast<std::uint8_t>(kind);
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (std::size_t at = 0; at < 16; at += 3) {
            const unsigned v = (b[at] << 16) | (at + 1 < 16 ? b[at + 1] << 8 : 0) | (at + 2 < 16 ? b[at + 2] : 0);
            out += kAlphabet[(v >> 18) & 63];
            out += kAlphabet[(v >> 12) & 63];
            out += at + 1 < 16 ? kAlphabet[(v >> 6) & 63] : '=';
            out += at + 2 < 16 ? kAlphabet[v & 63] : '=';
        }
        return out;
    };
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<KeePassFile>\n<Meta><Generator>bench"
        "</Generator><DatabaseName>Bench</DatabaseName></Meta>\n<Root>\n<Group><UUID>" +
        uuid(0, 0) + "</UUID><Name>Root</Name>\n";
    constexpr int kGroups = 50;
    for (int g = 0; g < kGroups; ++g) {
        s += fmt::format("<Group><UUID>{}</UUID><Name>Folder {}</Name>\n", uuid(g, 1), g);
        for (int i = g; i < n; i += kGroups)
            s += fmt::format(
                "<Entry><UUID>{0}</UUID><Times><CreationTime>2024-01-01T00:00:00Z</CreationTime>"
                "<LastModificationTime>2024-01-01T00:00:00Z</LastModificationTime></Times>"
                "<String><Key>Title</Key><Value>Account {1}</Value></String>"
                "<String><Key>UserName</Key><Value>user{1}</Value></String>"
                "<String><Key>Password</Key><Value ProtectedInMemory=\"True\">secret-{2}</Value></String>"
                "<String><Key>URL</Key><Value>https://a{1}.example.org</Value></String>"
                "<String><Key>Notes</Key><Value>some notes &amp; more {1}</Value></String></Entry>\n",
                uuid(i, 2), i, i * 31);
        s += "</Group>\n";
    }
    return s + "</Group>\n</Root>\n</KeePassFile>\n";
}

// A vault as creation leaves it for the history: the managed .gitignore, the private folder and
// the first commit.
bool fresh_vault(const fs::path& vault) {
    std::error_code ec;
    fs::create_directories(vault / ".securenotes", ec);
    if (ec) return false;
    return vault::reconcile_gitignore(vault).has_value() && vault::initial_commit(vault).has_value();
}

struct Timing {
    double preview_ms = 0;
    double import_ms = 0;  // to the command's reply
    double index_ms = 0;   // the wait for the index after the reply
    double commit_ms = 0;
    double with_commit() const { return preview_ms + import_ms + commit_ms; }
    double to_reply() const { return preview_ms + import_ms; }
};

// Writes out what the last run left for the file system to write, outside every timing.
void settle(const fs::path& dir) {
    const base::FileHandle folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd() < 0 || base::flush_file_system(folder.fd()) != 0) bench::die("could not flush the file system");
}

// One import as the commands run it, then the commit the change batch makes of it. The history
// has been opened and has committed once before, as in a vault that is in use. With `indexed`,
// as the desktop's import: the preview first, and the pages queued for the index, which the reply
// does not wait for.
bool import_once(const fs::path& vault, const std::string& file, transfer::ImportFormat format, int rows, bool indexed,
                 Timing& t) {
    if (!fresh_vault(vault)) return false;
    history::GitState git{history::GitStateOptions{nullptr, /*start_worker=*/false}};
    history::open_git_history(vault, git);
    {
        auto lock = git.lock_commits();
        if (!git.commit_locked(vault, "warm-up")) return false;
    }
    search::SearchState search;
    if (indexed && !search::init_search_index(vault, search)) return false;

    const auto t0 = Clock::now();
    if (indexed) {
        auto items = transfer::parse_import_file(file, format, std::nullopt);
        if (!items || items->size() != static_cast<std::size_t>(rows)) return false;
        std::string reply = transfer::items_json_text(*items);
        base::secure_zero(reply.data(), reply.size());
        t.preview_ms = ms_since(t0);
    }
    const auto t1 = Clock::now();
    // As the command: the pages queued for the index as they are written, or after the last one.
    const search::RunIndexFeed feed(search);
    auto out =
        transfer::run_import_task({file, format, "skip", std::nullopt, vault, indexed ? feed.on_written() : nullptr},
                                  kKey, [](const transfer::ImportCounts&) {});
    if (out.error || out.counts.imported != static_cast<std::uint64_t>(rows)) {
        std::fprintf(stderr, "import failed: %llu of %d imported\n",
                     static_cast<unsigned long long>(out.counts.imported), rows);
        return false;
    }
    if (indexed) feed.finish(out.written);
    if (!history::record_git_change(git, fmt::format("Import {} entries", out.counts.imported))) return false;
    t.import_ms = ms_since(t1);
    if (indexed) {
        const auto ti = Clock::now();
        search.wait_applied();
        t.index_ms = ms_since(ti);
    }
    const auto t2 = Clock::now();
    auto id = history::flush_git_batch(git);
    t.commit_ms = ms_since(t2);
    if (!id || !id->has_value()) {
        std::fprintf(stderr, "commit failed: %s\n", id ? "nothing committed" : id.error().display().c_str());
        return false;
    }
    return true;
}

// The median seconds of python's floor over `runs` runs, each into a fresh folder under `out`.
double python_floor_ms(const std::string& csv, const fs::path& out, int runs) {
    const std::string cmd = "/usr/bin/python3 " + std::string(NUVREL_SOURCE_DIR) + "/tests/peers/import_floor.py " +
                            testing::shell_quote(csv) + " " + testing::shell_quote(out.string()) + " " +
                            std::to_string(runs) + " --keep";
    const auto r = testing::run_command(cmd);
    if (r.exit_code != 0) return 0;
    return std::atof(r.out.c_str()) * 1000;
}

// One `keepassxc-cli import` of the XML into a new database under a password.
double keepassxc_ms(const std::string& xml, const fs::path& db) {
    const std::string cmd = "printf 'bench-pw\\nbench-pw\\n' | keepassxc-cli import -q -p " +
                            testing::shell_quote(xml) + " " + testing::shell_quote(db.string()) + " >/dev/null 2>&1";
    const auto t0 = Clock::now();
    const auto r = testing::run_command(cmd);
    const double ms = ms_since(t0);
    std::error_code ec;
    if (r.exit_code != 0 || !fs::exists(db, ec)) return 0;
    return ms;
}

// Ours against python's floor (with `floor`), rounds alternated; the medians of ours and the floor.
std::pair<double, double> csv_import(const fs::path& dir, int rows, int runs, bool floor) {
    const std::string csv = (dir / fmt::format("generic-{}.csv", rows)).string();
    if (!testing::spit(csv, generic_rows(rows))) bench::die("could not write the CSV");
    settle(dir);
    std::vector<double> ours, peer, imports, commits;
    for (int r = 0; r < runs; ++r) {
        auto [o, p] = bench::alternated(
            r,
            [&] {
                Timing t;
                if (!import_once(dir / fmt::format("csv-{}-{}", rows, r), csv, transfer::ImportFormat::GenericCsv, rows,
                                 false, t))
                    bench::die("the CSV import failed");
                imports.push_back(t.import_ms);
                commits.push_back(t.commit_ms);
                settle(dir);
                return t.with_commit();
            },
            [&] {
                const double ms = floor ? python_floor_ms(csv, dir / fmt::format("floor-{}-{}", rows, r), 1) : 1.0;
                settle(dir);
                return ms;
            });
        if (p <= 0) bench::die("python peer did not run");
        ours.push_back(o);
        peer.push_back(p);
    }
    std::printf("%d generic CSV rows: import median %.1f ms, its commit median %.1f ms", rows, median(imports),
                median(commits));
    if (floor) std::printf("; python floor %.1f ms", median(peer));
    std::printf("\n");
    return {median(ours), median(peer)};
}

// Another process writing 200 MB to a file in `dir`, a megabyte a write, and never flushing it:
// what it leaves for the disk stays there while the run beside it goes on.
class DiskWriter {
public:
    explicit DiskWriter(const fs::path& dir) : file_(dir / "writer.bin") {
        pid_ = ::fork();
        if (pid_ != 0) return;
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        static char block[1 << 20];
        std::fill(std::begin(block), std::end(block), 'w');
        for (int i = 0; fd >= 0 && i < 200; ++i)
            if (::write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) ::_exit(1);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    ~DiskWriter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        fs::remove(file_, ec);
    }
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;

private:
    fs::path file_;
    pid_t pid_ = -1;
};

// KeePass entries previewed and imported, to the reply, against keepassxc-cli's import, rounds
// alternated, each side's run `beside` a DiskWriter of its own when asked; the medians of both.
std::pair<double, double> keepass_import(const fs::path& dir, const std::string& xml, int runs, bool beside) {
    std::vector<double> mine, peer, previews, imports, indexes, commits, wholes;
    const char* tag = beside ? "beside" : "quiet";
    for (int r = 0; r < runs; ++r) {
        auto [o, p] = bench::alternated(
            r,
            [&] {
                Timing t;
                {
                    std::optional<DiskWriter> writer;
                    if (beside) writer.emplace(dir);
                    if (!import_once(dir / fmt::format("keepass-{}-{}", tag, r), xml, transfer::ImportFormat::KeePass,
                                     10'000, true, t))
                        bench::die("the KeePass import failed");
                }
                previews.push_back(t.preview_ms);
                imports.push_back(t.import_ms);
                indexes.push_back(t.index_ms);
                commits.push_back(t.commit_ms);
                wholes.push_back(t.with_commit());
                settle(dir);
                return t.to_reply();
            },
            [&] {
                double ms = 0;
                {
                    std::optional<DiskWriter> writer;
                    if (beside) writer.emplace(dir);
                    ms = keepassxc_ms(xml, dir / fmt::format("keepassxc-{}-{}.kdbx", tag, r));
                }
                settle(dir);
                return ms;
            });
        if (p <= 0) bench::die("keepassxc-cli import did not run");
        mine.push_back(o);
        peer.push_back(p);
    }
    std::printf(
        "10000 KeePass entries%s: preview median %.1f ms, import to the reply median %.1f ms; after the reply, the "
        "index's catch-up median %.1f ms, the commit median %.1f ms (with the commit, median %.1f ms, %.3f of the "
        "peer); "
        "keepassxc-cli import %.1f ms\n",
        beside ? " beside a 200 MB writer" : "", median(previews), median(imports), median(indexes), median(commits),
        median(wholes), median(wholes) / median(peer), median(peer));
    return {median(mine), median(peer)};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    int rows = 10'000;
    bool growth = true;
    bool csv = true;
    std::string once;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--once" && i + 1 < argc) once = argv[++i];
        if (a == "--no-growth") growth = false;
        if (a == "--keepass-only") csv = growth = false;
        if (a == "--rows" && i + 1 < argc) rows = std::max(1, std::atoi(argv[++i]));
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    }
    testing::TempDir dir("nuvrel-bench-import");

    if (!once.empty()) {
        const bool keepass = once == "keepass";
        const std::string file = (dir / (keepass ? "entries.xml" : "generic.csv")).string();
        if (!testing::spit(file, keepass ? keepass_xml(rows) : generic_rows(rows))) return 2;
        settle(dir.path());
        Timing t;
        if (!import_once(dir / "vault", file,
                         keepass ? transfer::ImportFormat::KeePass : transfer::ImportFormat::GenericCsv, rows, keepass,
                         t))
            return 2;
        std::printf("%d %s: preview %.1f ms, import %.1f ms (after it, the index's catch-up %.1f ms), commit %.1f ms\n",
                    rows, keepass ? "entries" : "rows", t.preview_ms, t.import_ms, t.index_ms, t.commit_ms);
        return 0;
    }

    bool ok = true;
    double ours = 0;
    if (csv) {
        const auto [mine, floor] = csv_import(dir.path(), 10'000, runs, true);
        ok &= bench::print_result("10,000-row CSV import with its commit / python csv writing the files", mine, floor,
                                  "ms", mine / floor, true, 2.0);
        ours = mine;
    }

    // KeePass: preview, import and commit against keepassxc-cli's import of the same file; quiet,
    // then with another process writing to the same disk beside each side's run.
    {
        const std::string xml = (dir / "entries.xml").string();
        if (!testing::spit(xml, keepass_xml(10'000))) return 2;
        settle(dir.path());
        for (const bool beside : {false, true}) {
            const auto [mine, peer] = keepass_import(dir.path(), xml, runs, beside);
            ok &= bench::print_result(
                beside ? "10,000 KeePass entries previewed and imported, to the reply, beside another process "
                         "writing 200 MB / keepassxc-cli import beside the same"
                       : "10,000 KeePass entries previewed and imported, to the reply / keepassxc-cli import",
                mine, peer, "ms", mine / peer, true, 1.0);
        }
    }

    // Growth: the same import at 1,000, 10,000 and 100,000 rows, each against the smallest.
    if (growth) {
        const double small = csv_import(dir.path(), 1'000, runs, false).first;
        for (const int n : {10'000, 100'000}) {
            const double at = n == 10'000 ? ours : csv_import(dir.path(), n, 1, false).first;
            ok &= bench::print_result(fmt::format("CSV import with its commit, {} rows / 1,000 rows", n), at, small,
                                      "ms", at / small, true, 1.1 * n / 1'000);
        }
    }
    return ok ? 0 : 1;
}
