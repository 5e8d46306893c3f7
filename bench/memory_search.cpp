// Memory search over 2,000 memory pages in 20 namespaces (hit records built from each page and
// the read statistics, no re-rank), against `grep -ril` of the same word over ai/memory, in one run.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_result.hpp"
#include "memory/search.hpp"
#include "pages/page.hpp"
#include "search/maintenance.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace nuvrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPages = 2'000;
constexpr int kNamespaces = 20;
constexpr int kQueries = 100;
constexpr double kTargetRatio = 0.5;

// Sorts its own copy, so the caller's order stays. With an even count it takes the upper middle:
// of 100 samples, index 50, the 51st smallest. No samples give 0.
double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

using nuvrel::bench::ms_since;

}  // namespace

int main() {
    testing::TempDir vault("nuvrel-bench-memory-search");
    // A fixed seed, so repeated runs of the same build draw the same pages and queries. Adding or
    // moving a draw changes everything drawn after it.
    std::mt19937 rng(20261215);
    static const char* syl[] = {"ka", "lo", "mi", "ren", "sto", "va", "qui", "tor", "shel", "ban"};
    // Both ends are included: 0 to 9 covers the ten syllables, and a word has 2 to 4 of them.
    std::uniform_int_distribution<int> pick(0, 9), len(2, 4);
    std::vector<std::string> vocab;
    // Repeated words are kept, so the vocabulary may hold fewer than 1500 different ones.
    while (vocab.size() < 1500) {
        std::string w;
        for (int i = len(rng); i > 0; --i) w += syl[pick(rng)];
        vocab.push_back(w);
    }
    // The upper bound is included, hence the -1; the vocabulary must be complete before this line.
    std::uniform_int_distribution<std::size_t> word(0, vocab.size() - 1);

    // One fixed time serves as the pages' dates and as the searches' current time, so results do
    // not depend on the day of the run.
    const auto now = base::UtcDateTime::from_unix(1'800'000'000);
    std::vector<pages::Page> all;
    all.reserve(kPages);
    for (int i = 0; i < kPages; ++i) {
        pages::Page p;
        // Pages go round the namespaces, 100 to each: page 23 becomes ai/memory/ns03/mem-00023.md.
        const std::string ns = fmt::format("ns{:02}", i % kNamespaces);
        p.meta.id = fmt::format("mem-{:05}", i);
        p.meta.title = vocab[word(rng)] + " " + vocab[word(rng)];
        p.meta.created_at = now;
        p.meta.updated_at = now;
        p.meta.folder = "ai/memory/" + ns;
        p.meta.agent_ns = ns;
        p.meta.memory_type = "persistent";
        p.meta.memory_kind = "semantic";
        p.meta.written_by_client = "c-bench";
        // Each tenth word ends a sentence and a line, so a page's content is eight lines of ten
        // words.
        for (int w = 0; w < 80; ++w) p.content += vocab[word(rng)] + (w % 10 == 9 ? ".\n" : " ");
        p.path = fmt::format("{}/mem-{:05}.md", p.meta.folder, i);
        auto text = pages::render_page_text(p.meta, p.content);
        if (!text) {
            std::fprintf(stderr, "page render failed: %s\n", text.error().to_string().c_str());
            return 1;
        }
        fs::create_directories((vault.path() / p.path).parent_path());
        // The temporary stream closes at the end of this statement, so the file is written out
        // before grep reads it. Both sides work on the same pages: grep on these files, the index
        // on `all`.
        std::ofstream(vault.path() / p.path, std::ios::binary) << *text;
        all.push_back(std::move(p));
    }
    search::SearchState state;
    if (auto r = search::init_search_index(vault.path(), state); !r) {
        std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        return 1;
    }
    search::batch_index_pages(all, state);

    std::vector<std::string> queries;
    // Queries come from the pages' own vocabulary, and both sides get the same list.
    for (int q = 0; q < kQueries; ++q) queries.push_back(vocab[word(rng)]);
    const std::vector<std::string> some = {"ns03", "ns07", "ns11"};

    std::vector<double> query_ms, grep_ms;
    std::size_t hits = 0;
    for (int q = 0; q < kQueries; ++q) {
        // Even queries pass an empty namespace list, odd ones the three above. The conditional
        // yields a temporary list that the reference keeps alive for this round, and it is made
        // before the clock starts.
        const auto& namespaces = q % 2 ? some : std::vector<std::string>{};
        auto t0 = Clock::now();
        auto r = memory::collect_memory_hits(vault.path(), &state, queries[q], namespaces, 20, now);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().message.c_str());
            return 1;
        }
        // The timed span runs from collecting the hits to the finished reply text; counting them
        // comes after the clock is read.
        auto ranked = memory::rerank_memory_hits(std::move(*r), queries[q], "", "");
        const std::string reply = memory::memory_search_reply_json(ranked, namespaces);
        query_ms.push_back(ms_since(t0));
        hits += ranked.hits.size();
        if (reply.empty()) return 1;
    }
    const std::string where = testing::shell_quote((vault.path() / "ai" / "memory").string());
    for (const auto& q : queries) {
        auto t0 = Clock::now();
        // The time includes starting the command. The exit status is not looked at, as grep also
        // returns nonzero when no file matches.
        testing::run_command("grep -ril -- " + testing::shell_quote(q) + " " + where + " >/dev/null");
        grep_ms.push_back(ms_since(t0));
    }

    const double q_med = median_ms(query_ms);
    const double g_med = median_ms(grep_ms);
    // A grep median of 0 gives a ratio of 0 instead of a division by zero.
    const double ratio = g_med > 0 ? q_med / g_med : 0;
    std::printf("memory pages: %d in %d namespaces\n", kPages, kNamespaces);
    std::printf("memory search median: %.3f ms over %d queries (%zu hits)\n", q_med, kQueries, hits);
    std::printf("grep -ril median: %.3f ms\n", g_med);
    // The target is only reported: the exit code stays 0 whatever the ratio, and 1 means that a
    // step failed.
    nuvrel::bench::print_result("memory search / grep -ril", q_med, g_med, "ms", ratio, true, kTargetRatio);
    return 0;
}
