// Indexing throughput and query latency of the full-text index over 10,000 generated pages,
// against `grep -ril` for the same words over the same page files, and against the bare
// engine over the same index (its own query parser, the same fields, the last word as a
// prefix, the first 20 hits and their stored record with the body), measured in one run.
// Then the rebuild command on vaults of 1,000, 10,000 and 100,000 pages of about 1.6 kB in 50
// folders, one in twenty with a sealed secret block: against itself (the growth, and its peak
// resident set, each rebuild in a process of its own as the command's host) and against the
// engine's own indexer on the same pages, measured in the same run.
// `--rebuild-child VAULT RUNS` is that process: it rebuilds the vault's index RUNS times, with 200
// queries of 20 hits after the first, and prints the median milliseconds, its peak resident set
// and the queries' growth of it.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_result.hpp"
#include "pages/page.hpp"
#include "pages/secret.hpp"
#include "search/engine.hpp"
#include "search/maintenance.hpp"
#include "search/query.hpp"
#include "search/search_state.hpp"
#include "search/xapian_index.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace nuvrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPages = 10'000;
constexpr int kQueries = 200;
constexpr int kRounds = 5;
constexpr double kTargetRatio = 500.0;
constexpr double kTargetEngineRatio = 2.0;
constexpr int kSmallVault = 1'000;
constexpr int kLargeVault = 100'000;
constexpr double kTargetRebuildGrowth = 6.0;
constexpr double kTargetLargeRebuildGrowth = 10.5;
constexpr double kTargetRebuildPeakMib = 400.0;
constexpr int kChildQueries = 200;
constexpr double kTargetQueryGrowthMib = 30.0;
constexpr double kTargetRebuildEngineRatio = 1.0;

std::vector<std::string> make_vocabulary(std::mt19937& rng, std::size_t n) {
    static const char* syl[] = {"ka",  "lo", "mi",  "ren", "sto", "va",  "qui", "tor", "shel", "ban",
                                "dri", "po", "nex", "ul",  "fa",  "zen", "gri", "mor", "tal",  "bis"};
    std::uniform_int_distribution<int> pick(0, 19), len(2, 4);
    std::vector<std::string> words;
    while (words.size() < n) {
        std::string w;
        for (int i = len(rng); i > 0; --i) w += syl[pick(rng)];
        words.push_back(w);
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

using nuvrel::bench::ms_since;

// The pages of a generated vault: words of the body, folders, and one in how many has a sealed
// secret block (0: none).
struct VaultShape {
    int words = 120;
    int folders = 20;
    int secret_every = 0;
};
// The query vault's; the rebuild's are about 1.6 kB a page.
constexpr VaultShape kRebuildShape{130, 50, 20};

// Page `i` of a generated vault, its file written under `dir`; its document into `docs` when given.
bool write_page(const fs::path& dir, int i, const std::vector<std::string>& vocab, std::mt19937& rng,
                std::vector<search::SearchDocument>* docs, VaultShape shape = {}) {
    std::uniform_int_distribution<std::size_t> word(0, vocab.size() - 1);
    pages::Page p;
    p.meta.id = fmt::format("bench-{:06}", i);
    p.meta.title = vocab[word(rng)] + " " + vocab[word(rng)];
    p.meta.created_at = base::UtcDateTime::from_unix(1'700'000'000 + i);
    p.meta.updated_at = p.meta.created_at;
    p.meta.tags = {vocab[word(rng)]};
    p.meta.folder = fmt::format("folder{}", i % shape.folders);
    for (int w = 0; w < shape.words; ++w) p.content += vocab[word(rng)] + (w % 12 == 11 ? ".\n" : " ");
    if (shape.secret_every > 0 && i % shape.secret_every == 0)
        p.content +=
            "\n:::secret[Login " + vocab[word(rng)] + "]\nuser: me\npassword: enc:v1:QUJDREVGR0hJSktMTU5PUA==\n:::\n";
    p.path = fmt::format("{}/page-{:06}.md", p.meta.folder, i);
    auto text = pages::render_page_text(p.meta, p.content);
    if (!text) {
        std::fprintf(stderr, "page render failed: %s\n", text.error().to_string().c_str());
        return false;
    }
    fs::create_directories((dir / p.path).parent_path());
    std::ofstream(dir / p.path, std::ios::binary) << *text;
    if (docs) docs->push_back(pages::build_search_document(p));
    return true;
}

// The rebuild command in a process of its own, `runs` times on the vault; the first run fills an
// index made empty at open, the others replace it as on a vault in use.
struct Rebuilt {
    double ms = 0;            // the median of the runs after the first
    double peak = 0;          // MiB, the process's peak resident set
    double query_growth = 0;  // MiB, the resident set's growth over the queries
};

// The process's resident set now, in KiB.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return 0;
}

// After the first run has filled the index, kChildQueries queries of 20 hits of the vault's own
// words, as a session searches before it rebuilds: their growth of the resident set is printed.
int rebuild_child(const fs::path& vault, int runs) {
    search::SearchState state;
    if (auto r = search::init_search_index(vault, state); !r) bench::die(r.error().to_string());
    std::mt19937 rng(20261215);
    const auto vocab = make_vocabulary(rng, 6000);
    std::uniform_int_distribution<std::size_t> word(0, vocab.size() - 1);
    std::vector<double> ms;
    long query_growth = 0;
    for (int k = 0; k < runs; ++k) {
        const auto t0 = Clock::now();
        auto n = search::rebuild_search_index(vault, state);
        if (!n) bench::die("rebuild: " + n.error().to_string());
        if (k > 0) ms.push_back(ms_since(t0));
        if (k > 0) continue;
        auto guard = state.lock();
        if (!guard || !guard->get()) bench::die("the index is not open");
        const long before = resident_kib();
        for (int q = 0; q < kChildQueries; ++q)
            if (!search::execute_search(*guard->get(), vocab[word(rng)], search::SearchScope::all(), 20))
                bench::die("query failed");
        query_growth = resident_kib() - before;
    }
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    std::printf("%.3f %ld %ld\n", ms.empty() ? 0.0 : bench::median(ms), use.ru_maxrss, query_growth);
    return 0;
}

std::optional<Rebuilt> time_rebuild(const fs::path& vault, int runs) {
    const std::string cmd = testing::shell_quote(fs::read_symlink("/proc/self/exe").string()) + " --rebuild-child " +
                            testing::shell_quote(vault.string()) + " " + std::to_string(runs + 1);
    FILE* out = ::popen(cmd.c_str(), "r");
    if (!out) return std::nullopt;
    double ms = 0;
    long peak_kib = 0;
    long growth_kib = 0;
    const int got = std::fscanf(out, "%lf %ld %ld", &ms, &peak_kib, &growth_kib);
    const int status = ::pclose(out);
    if (got != 3 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "rebuild of %s failed\n", vault.c_str());
        return std::nullopt;
    }
    return Rebuilt{ms, static_cast<double>(peak_kib) / 1024.0, static_cast<double>(growth_kib) / 1024.0};
}

// The peer of the rebuild: the same pages read by the same reader, then the engine's own indexer
// (its term generator, the same fields and prefixes, positions, the record as a value and the
// record without the body as data) into a fresh database, committed once.
std::optional<double> time_engine_indexer(const fs::path& vault, const fs::path& folder) {
    const auto t0 = Clock::now();
    auto docs = search::rebuild_search_index_blocking(vault);
    if (!docs) return std::nullopt;
    // With the engine's own flush threshold, not the one the search module gives its writers.
    const char* set = std::getenv("XAPIAN_FLUSH_THRESHOLD");
    const std::string threshold = set ? set : "";
    ::unsetenv("XAPIAN_FLUSH_THRESHOLD");
    try {
        Xapian::WritableDatabase db(folder.string(), Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS, 16384);
        if (set) ::setenv("XAPIAN_FLUSH_THRESHOLD", threshold.c_str(), 1);
        Xapian::TermGenerator terms;
        for (const auto& d : *docs) {
            Xapian::Document doc;
            terms.set_document(doc);
            terms.index_text(d.title, 1, "XT");
            terms.index_text(d.content, 1, "XC");
            terms.index_text(d.tags, 1, "XK");
            terms.index_text(d.secret_labels, 1, "XL");
            doc.add_boolean_term("Q:" + d.page_id);
            doc.add_boolean_term("XF:" + d.folder);
            doc.add_boolean_term("XP:" + d.path);
            doc.add_boolean_term(d.has_secrets ? "XH:true" : "XH:false");
            std::string data = d.page_id + '\n' + d.title + '\n' + d.tags + '\n' + d.secret_labels + '\n' + d.folder +
                               '\n' + d.path + '\n' + (d.has_secrets ? "true" : "false");
            doc.add_value(search::kRecordValueSlot, data + '\n' + d.content);
            doc.set_data(data);
            db.add_document(doc);
        }
        db.commit();
        db.close();
    } catch (const Xapian::Error& e) {
        std::fprintf(stderr, "engine indexer: %s\n", e.get_msg().c_str());
        return std::nullopt;
    }
    return ms_since(t0);
}

}  // namespace

// --repeat N runs the query loops of ours and of the engine N times over (for profiling);
// --rebuild-at N runs only the rebuild's process on a vault of N pages and prints its line.
int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--rebuild-child") return rebuild_child(argv[2], std::atoi(argv[3]));
    int repeat = 1;
    int rebuild_at = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
        if (std::string_view(argv[i]) == "--rebuild-at") rebuild_at = std::max(1, std::atoi(argv[i + 1]));
    }
    std::mt19937 rng(20261215);
    auto vocab = make_vocabulary(rng, 6000);
    if (rebuild_at > 0) {
        testing::TempDir rebuild_vault("nuvrel-bench-rebuild");
        std::mt19937 page_rng(20261216);
        for (int i = 0; i < rebuild_at; ++i)
            if (!write_page(rebuild_vault.path(), i, vocab, page_rng, nullptr, kRebuildShape)) return 1;
        const auto r = time_rebuild(rebuild_vault.path(), 1);
        if (!r) return 1;
        std::printf("index rebuild at %d pages: %.0f ms, peak %.0f MiB; %d queries grew the resident set %.1f MiB\n",
                    rebuild_at, r->ms, r->peak, kChildQueries, r->query_growth);
        return 0;
    }
    testing::TempDir vault("nuvrel-bench-search");
    std::uniform_int_distribution<std::size_t> word(0, vocab.size() - 1);

    // The vault: page files for grep, their documents for the index.
    std::vector<search::SearchDocument> docs;
    docs.reserve(kPages);
    for (int i = 0; i < kPages; ++i)
        if (!write_page(vault.path(), i, vocab, rng, &docs)) return 1;

    auto index = search::open_search_index(search::search_index_dir(vault.path()));
    if (!index) {
        std::fprintf(stderr, "%s\n", index.error().to_string().c_str());
        return 1;
    }
    auto t0 = Clock::now();
    if (auto r = search::replace_all_search_documents(*index, docs); !r) {
        std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        return 1;
    }
    const double index_ms = ms_since(t0);

    t0 = Clock::now();
    auto from_disk = search::rebuild_search_index_blocking(vault.path());
    const double read_ms = ms_since(t0);
    if (!from_disk || from_disk->size() != static_cast<std::size_t>(kPages)) {
        std::fprintf(stderr, "reading the vault gave %zu pages\n", from_disk ? from_disk->size() : 0);
        return 1;
    }

    std::vector<std::string> queries;
    for (int q = 0; q < kQueries; ++q) queries.push_back(vocab[word(rng)]);

    std::vector<double> query_ms, grep_ms, engine_ms;
    std::size_t hits = 0, engine_hits = 0, engine_bytes = 0;
    const std::string where = testing::shell_quote(vault.path().string());
    // The peer: the engine alone on the same index and words.
    Xapian::Database db;
    Xapian::QueryParser qp;
    try {
        db = Xapian::Database(search::search_index_dir(vault.path()).string());
        qp.set_database(db);
        for (const char* prefix : {"XT", "XK", "XL", "XC"}) qp.add_prefix("", prefix);
        qp.set_max_expansion(50, Xapian::Query::WILDCARD_LIMIT_FIRST, Xapian::QueryParser::FLAG_PARTIAL);
    } catch (const Xapian::Error& e) {
        std::fprintf(stderr, "engine peer: %s\n", e.get_msg().c_str());
        return 1;
    }
    // In rounds, each with every query of ours and of the engine and a share of grep's, so that all
    // three are sampled over the same stretch of time on a machine whose speed drifts.
    for (int round = 0; round < kRounds; ++round) {
        for (int rep = 0; rep < repeat; ++rep)
            for (const auto& q : queries) {
                t0 = Clock::now();
                auto r = search::execute_search(*index, q, search::SearchScope::all(), 20);
                query_ms.push_back(ms_since(t0));
                if (!r) {
                    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
                    return 1;
                }
                if (round == 0 && rep == 0) hits += r->size();
            }
        try {
            for (int rep = 0; rep < repeat; ++rep)
                for (const auto& q : queries) {
                    t0 = Clock::now();
                    Xapian::Enquire enquire(db);
                    enquire.set_query(
                        qp.parse_query(q, Xapian::QueryParser::FLAG_DEFAULT | Xapian::QueryParser::FLAG_PARTIAL));
                    const Xapian::MSet m = enquire.get_mset(0, 20);
                    std::size_t bytes = 0;
                    for (auto it = m.begin(); it != m.end(); ++it) {
                        const Xapian::Document doc = it.get_document();
                        bytes += doc.get_value(search::kRecordValueSlot).size();
                    }
                    engine_ms.push_back(ms_since(t0));
                    if (round == 0 && rep == 0) {
                        engine_hits += m.size();
                        engine_bytes += bytes;
                    }
                }
        } catch (const Xapian::Error& e) {
            std::fprintf(stderr, "engine peer: %s\n", e.get_msg().c_str());
            return 1;
        }
        for (std::size_t k = static_cast<std::size_t>(round); k < queries.size(); k += kRounds) {
            const auto& q = queries[k];
            t0 = Clock::now();
            // The page files only, as the listing bench's grep: the index lies in the vault folder too
            // (.securenotes/index), and reading it would add a quarter to grep's time.
            testing::run_command("grep -ril --include='*.md' -- " + testing::shell_quote(q) + " " + where +
                                 " >/dev/null");
            grep_ms.push_back(ms_since(t0));
        }
    }

    // The costliest queries one can send: the broadest the bounds still accept (ten short
    // prefixes, each expanding to fifty words in four fields), and a huge one they refuse.
    std::string broad;
    for (const char* s : {"ka", "lo", "mi", "re", "st", "va", "qu", "to", "sh", "ba"})
        broad += (broad.empty() ? "" : " OR ") + std::string(s) + "*";
    std::string huge = "a*";
    for (int i = 1; i < 3000; ++i) huge += " OR a*";
    t0 = Clock::now();
    auto broad_r = search::execute_search(*index, broad, search::SearchScope::all(), 20);
    const double broad_ms = ms_since(t0);
    t0 = Clock::now();
    auto huge_r = search::execute_search(*index, huge, search::SearchScope::all(), 20);
    const double huge_ms = ms_since(t0);
    if (!broad_r || huge_r) {
        std::fprintf(stderr, "the broad query should answer and the huge one be refused\n");
        return 1;
    }

    const double q_med = median_ms(query_ms);
    const double g_med = median_ms(grep_ms);
    const double ratio = q_med > 0 ? g_med / q_med : 0;
    std::printf("pages: %d\n", kPages);
    std::printf("indexing: %.0f ms, %.0f pages/s (reading and parsing the page files: %.0f ms more)\n", index_ms,
                kPages / (index_ms / 1000.0), read_ms);
    std::printf("query median: %.3f ms over %d queries in %d rounds (%zu hits a round)\n", q_med, kQueries, kRounds,
                hits);
    std::printf("grep -ril median (the page files): %.3f ms\n", g_med);
    const double e_med = median_ms(engine_ms);
    const double engine_ratio = e_med > 0 ? q_med / e_med : 0;
    std::printf("bare engine median: %.3f ms (%zu hits, %zu bytes of stored data a round)\n", e_med, engine_hits,
                engine_bytes);
    std::printf("ratio query/engine: %.2f (target at most %.0f): %s\n", engine_ratio, kTargetEngineRatio,
                engine_ratio <= kTargetEngineRatio ? "met" : "NOT met");
    std::printf("ratio grep/query: %.1fx (target at least %.0fx): %s\n", ratio, kTargetRatio,
                ratio >= kTargetRatio ? "met" : "NOT met");
    std::printf(
        "broadest accepted query: %.1f ms, refused 3,000-prefix query: %.3f ms (target under 1000 ms, "
        "%.1fx one grep -ril): %s\n",
        broad_ms, huge_ms, broad_ms / std::max(g_med, 0.001), broad_ms < 1000 && huge_ms < 1000 ? "met" : "NOT met");
    bench::print_result("query / bare engine with stored data", q_med, e_med, "ms", engine_ratio, true,
                        kTargetEngineRatio);
    bench::print_result("grep -ril / query (times faster)", q_med, g_med, "ms", ratio, false, kTargetRatio);

    // The rebuild command on vaults of its own: the median of three at 1,000 and 10,000 pages, one
    // run at 100,000 (each after the run that fills the index).
    db.close();
    index = std::unexpected(search::SearchError::index("closed"));
    struct Size {
        int pages;
        int runs;
        std::optional<Rebuilt> rebuilt;
    };
    std::vector<Size> sizes = {{kSmallVault, 3, {}}, {kPages, 3, {}}, {kLargeVault, 1, {}}};
    std::optional<double> engine_index_ms;
    for (auto& size : sizes) {
        testing::TempDir rebuild_vault("nuvrel-bench-rebuild");
        std::mt19937 page_rng(20261216);
        for (int i = 0; i < size.pages; ++i)
            if (!write_page(rebuild_vault.path(), i, vocab, page_rng, nullptr, kRebuildShape)) return 1;
        size.rebuilt = time_rebuild(rebuild_vault.path(), size.runs);
        if (!size.rebuilt) return 1;
        std::printf("index rebuild at %d pages: %.0f ms, peak %.0f MiB; %d queries grew the resident set %.1f MiB\n",
                    size.pages, size.rebuilt->ms, size.rebuilt->peak, kChildQueries, size.rebuilt->query_growth);
        if (size.pages == kPages) {
            testing::TempDir engine_index("nuvrel-bench-engine-index");
            engine_index_ms = time_engine_indexer(rebuild_vault.path(), engine_index.path() / "index");
            if (!engine_index_ms) return 1;
            std::printf("the engine's own indexer at %d pages: %.0f ms\n", size.pages, *engine_index_ms);
        }
    }
    const Rebuilt small_r = *sizes[0].rebuilt, mid_r = *sizes[1].rebuilt, large_r = *sizes[2].rebuilt;
    bench::print_result("index rebuild at 10,000 / at 1,000 pages", mid_r.ms, small_r.ms, "ms", mid_r.ms / small_r.ms,
                        true, kTargetRebuildGrowth);
    bench::print_result("index rebuild at 100,000 / at 10,000 pages", large_r.ms, mid_r.ms, "ms", large_r.ms / mid_r.ms,
                        true, kTargetLargeRebuildGrowth);
    // Against the peak at 10,000 pages; the target is the peak's own size.
    bench::print_result("peak resident set over 200 queries and the rebuild at 100,000 pages (MiB)", large_r.peak,
                        mid_r.peak, "MiB", large_r.peak, true, kTargetRebuildPeakMib);
    bench::print_result("resident set's growth over 200 queries of 20 hits at 100,000 pages (MiB)",
                        large_r.query_growth, mid_r.query_growth, "MiB", large_r.query_growth, true,
                        kTargetQueryGrowthMib);
    bench::print_result("index rebuild / engine's own indexer at 10,000 pages", mid_r.ms, *engine_index_ms, "ms",
                        mid_r.ms / *engine_index_ms, true, kTargetRebuildEngineRatio);
    return 0;
}
