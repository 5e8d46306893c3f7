// Memory search over a temporary vault with an open index: which hits a caller gets, what each
// record says about its page, the similarity order, and that a failed re-rank keeps the order.
#include "memory/search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "memory/reads.hpp"
#include "pages/page.hpp"
#include "pages/page_ops.hpp"
#include "search/maintenance.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::memory {
namespace {

namespace fs = std::filesystem;
using base::UtcDateTime;
using Json = nlohmann::ordered_json;

// The three parts of the request rules are checked in turn: how a namespace list is read, how it
// is narrowed to what a client may use, and how the limit and model settings are normalised.
TEST(MemorySearchNamespaces, RequestClientAndLimit) {
    // Parts are split at commas and trimmed, and the no-break space and em space count as blanks
    // here. Parts left empty are dropped, but duplicates stay: the list gives a, b and a again.
    EXPECT_EQ(requested_namespaces(" a , ,b,,\u00a0a\u2003,"), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(requested_namespaces("").empty());

    // Rows that leave out `refused` are accepted ones. An empty `want` then means no restriction
    // at all, which is why a refusal needs its own flag.
    struct Case {
        std::vector<std::string> requested, client;
        std::vector<std::string> want;  // empty with `refused`
        bool refused = false;
    };
    const Case cases[] = {
        {{}, {}, {}},                                    // unrestricted, every namespace
        {{"z", "z"}, {}, {"z", "z"}},                    // unrestricted: as asked, duplicates kept
        {{}, {"x", "y"}, {"x", "y"}},                    // restricted: its own list
        {{"x", "z"}, {"x", "y"}, {"x"}},                 // only what it may use
        {{"y", "x", "y"}, {"x", "y"}, {"y", "x", "y"}},  // request order
        {{"z"}, {"x", "y"}, {}, true},
        {{"X"}, {"x"}, {}, true},       // exact comparison
        {{"global"}, {"x"}, {}, true},  // the shared namespace only when listed
    };
    for (const auto& c : cases) {
        // The client's name plays no part in the choice; the rows only see it again in the refusal
        // message.
        auto got = effective_namespaces(c.requested, c.client, "Proj agent");
        if (c.refused) {
            // ASSERT stops the test here, because reading error() is only valid when the result
            // holds no value.
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().status, 403);
            EXPECT_EQ(got.error().message, "client 'Proj agent' is not allowed any of the requested namespaces");
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, c.want);
        }
    }

    // An absent limit becomes 20, and a given one is clamped to 1 through 100: 0 is raised to 1,
    // 1000 is lowered to 100. The largest 64-bit value must end at 100 as well, not wrap to
    // something small.
    EXPECT_EQ(effective_search_limit(std::nullopt), 20u);
    EXPECT_EQ(effective_search_limit(0), 1u);
    EXPECT_EQ(effective_search_limit(7), 7u);
    EXPECT_EQ(effective_search_limit(1000), 100u);
    EXPECT_EQ(effective_search_limit(UINT64_MAX), 100u);
    // Blanks around the configured model name are trimmed, while a missing setting stays missing
    // and does not turn into an empty name.
    EXPECT_EQ(rerank_model_from_config(std::string(" \tnomic-embed-text\n")), "nomic-embed-text");
    EXPECT_EQ(rerank_model_from_config(std::nullopt), std::nullopt);
}

TEST(MemorySearchSimilarity, OrderOfHits) {
    using V = std::vector<float>;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // `want` holds positions in `hits`, best first, not similarity values.
    struct Case {
        V query;
        std::vector<V> hits;
        std::vector<std::size_t> want;
    };
    // In the first row the similarities are 0, about 0.71 and 1, so the order is 2, 1, 0. In the
    // fourth, the first hit has the dot product 1 over the shared two components, divided by the
    // norms √2 and √26, about 0.14, and falls behind the exact match at 1. In the last, float
    // products of 3e38 pass the float range, and infinity divided by infinity is not a number.
    const Case cases[] = {
        {{1, 0}, {{0, 1}, {1, 1}, {1, 0}}, {2, 1, 0}},
        {{1, 0}, {{2, 0}, {1, 0}, {3, 0}}, {0, 1, 2}},       // equal similarity keeps its order
        {{1, 0, 0}, {{0, 0}, {1, 1}, {}}, {1, 0, 2}},        // zero and empty vectors give 0
        {{1, 1}, {{1, 0, 5}, {1, 1}}, {1, 0}},               // common length, full norms
        {{}, {{1}, {2}}, {0, 1}},                            // empty query: all 0
        {{1}, {{nan}, {1}, {-1}}, {1, 2, 0}},                // not a number goes last
        {{3e38f, 3e38f}, {{3e38f, 3e38f}, {1, 1}}, {0, 1}},  // overflow: both not numbers
    };
    for (const auto& c : cases) EXPECT_EQ(cosine_similarity(c.query, c.hits), c.want);
}

// Googletest builds a new fixture for each test, so no test sees another's vault, index or read
// counts. The usual order is page(), then changes to its metadata, then store(), then collect().
class MemorySearch : public ::testing::Test {
protected:
    testing::TempDir dir{"memory-search"};
    search::SearchState state;
    // A fixed time makes the staleness checks exact to the second; collect() passes the same value
    // to the search.
    UtcDateTime now = UtcDateTime::from_unix(1'800'000'000);

    // A fatal failure in SetUp keeps the test body from running, so the bodies can rely on an open
    // index.
    void SetUp() override { ASSERT_TRUE(search::init_search_index(dir.path(), state)); }

    // The content of each page contains "quokka", the word collect() searches for. A page missing
    // from the results was therefore left out by its folder, the namespace list or the limit, not
    // by the text match.
    pages::Page page(std::string id, std::string folder, std::string title) {
        pages::Page p;
        p.meta.id = std::move(id);
        p.meta.title = std::move(title);
        p.meta.created_at = now;
        p.meta.updated_at = now;
        p.meta.folder = std::move(folder);
        p.content = "the quokka report for " + p.meta.title;
        p.path = p.meta.folder + "/" + p.meta.id + ".md";
        return p;
    }
    // Each page goes both to disk and into the index, because a hit draws on both: the title comes
    // from the index, other metadata from the file.
    void store(const std::vector<pages::Page>& all) {
        for (const auto& p : all) {
            auto text = pages::render_page_text(p.meta, p.content);
            ASSERT_TRUE(text);
            // The folders must exist first, since an ofstream does not create them and would fail
            // without a message.
            fs::create_directories((dir.path() / p.path).parent_path());
            std::ofstream(dir.path() / p.path, std::ios::binary) << *text;
        }
        search::batch_index_pages(all, state);
    }
    std::vector<MemorySearchHit> collect(const std::vector<std::string>& ns, std::size_t limit = 20) {
        auto hits = collect_memory_hits(dir.path(), &state, "quokka", ns, limit, now);
        // EXPECT is used because ASSERT cannot return from a function with a result. A failed
        // search is recorded here and then looks like an empty list to the caller.
        EXPECT_TRUE(hits);
        return hits ? *hits : std::vector<MemorySearchHit>{};
    }
    // Sorting takes the ranking out of the comparison, so these checks only concern which pages
    // were found and under which namespace.
    static std::vector<std::string> ids(const std::vector<MemorySearchHit>& hits) {
        std::vector<std::string> out;
        for (const auto& h : hits) out.push_back(h.page_id + "@" + h.ns);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(MemorySearch, OnlyNamespaceFoldersAndTheAllowedOnes) {
    // The namespace is the first component after ai/memory/, so x/sub still counts as x. The page
    // directly in ai/memory has no such component, the double slash gives an empty one, and
    // ai/memoryx shares only the leading letters.
    store({page("p-x", "ai/memory/x", "x one"), page("p-sub", "ai/memory/x/sub", "x sub"),
           page("p-y", "ai/memory/y", "y one"), page("p-root", "ai/memory", "root"),
           page("p-empty", "ai/memory//odd", "empty component"), page("p-work", "work", "not memory"),
           page("p-near", "ai/memoryx", "near miss")});
    // An empty list asks for every namespace, yet pages outside a namespace folder stay out even
    // then.
    EXPECT_EQ(ids(collect({})), (std::vector<std::string>{"p-sub@x", "p-x@x", "p-y@y"}));
    EXPECT_EQ(ids(collect({"x"})), (std::vector<std::string>{"p-sub@x", "p-x@x"}));
    // A namespace without pages adds nothing and is not an error.
    EXPECT_EQ(ids(collect({"y", "nobody"})), (std::vector<std::string>{"p-y@y"}));
    // Three pages qualify, so the single hit shows the limit at work.
    EXPECT_EQ(collect({}, 1).size(), 1u);
}

// Four pages each stand for one situation: superseded, expired, expiring exactly now, and
// unreadable on disk.
TEST_F(MemorySearch, RecordsCarryMetadataAndReads) {
    auto superseded = page("p-sup", "ai/memory/x", "superseded");
    superseded.meta.superseded_by = "newer";
    superseded.meta.valid_until = UtcDateTime::from_unix(now.unix_seconds() + 3600);  // stale all the same
    superseded.meta.written_by_client = "c-1";
    // An explicit review counts even though a client wrote the page.
    superseded.meta.reviewed = true;
    auto expired = page("p-exp", "ai/memory/x", "expired");
    expired.meta.valid_until = UtcDateTime::from_unix(now.unix_seconds() - 1);
    expired.meta.written_by_client = "c-1";
    expired.meta.written_by_name = "Agent";
    expired.meta.memory_kind = "semantic";
    expired.meta.verified_on = UtcDateTime::from_unix(1'700'000'000, 5'000'000);
    auto edge = page("p-now", "ai/memory/x", "valid until now");
    // The end of validity is itself still valid: a page turns stale only once `now` is past
    // valid_until, as the page expiring one second earlier does.
    edge.meta.valid_until = now;
    auto broken = page("p-bad", "ai/memory/x", "unreadable");
    store({superseded, expired, edge, broken});
    // This overwrites the file after indexing, so the index still knows the page while its front
    // matter no longer parses.
    std::ofstream(dir.path() / broken.path, std::ios::binary) << "---\nnot: [front matter\n";
    ReadMap reads;
    // Read counts are kept by page id in a file of their own and must be saved before the search
    // runs.
    reads["p-bad"] = ReadStats{UtcDateTime::from_unix(1'750'000'000), 4};
    ASSERT_TRUE(save_memory_reads(dir.path(), reads));

    std::map<std::string, MemorySearchHit> by_id;
    for (auto& h : collect({})) by_id[h.page_id] = h;
    // The size is checked first because operator[] below would silently create an empty hit for an
    // id that was not found.
    ASSERT_EQ(by_id.size(), 4u);
    const auto& s = by_id["p-sup"];
    EXPECT_TRUE(s.stale);
    EXPECT_TRUE(s.reviewed);
    const auto& e = by_id["p-exp"];
    EXPECT_TRUE(e.stale);
    EXPECT_FALSE(e.reviewed);  // written by a client, never reviewed
    EXPECT_EQ(e.kind, "semantic");
    EXPECT_EQ(e.written_by_name, "Agent");
    EXPECT_EQ(e.verified_on, expired.meta.verified_on);
    // The page has no entry in the saved read counts, which gives zero reads and no last time.
    EXPECT_EQ(e.read_count, 0u);
    EXPECT_EQ(e.last_read, std::nullopt);
    EXPECT_FALSE(by_id["p-now"].stale);
    // No client is named as the writer, so the page counts as reviewed without a flag.
    EXPECT_TRUE(by_id["p-now"].reviewed);
    // A page whose file cannot be parsed is still returned, with default metadata. Its read count
    // survives because it is looked up by id and not taken from the front matter.
    const auto& b = by_id["p-bad"];
    EXPECT_EQ(b.kind, std::nullopt);
    EXPECT_FALSE(b.stale);
    EXPECT_TRUE(b.reviewed);
    EXPECT_EQ(b.title, "unreadable");  // from the index
    EXPECT_EQ(b.read_count, 4u);
    EXPECT_EQ(b.last_read, UtcDateTime::from_unix(1'750'000'000));
}

// A state that was never initialised and a null state must end in the same 503, not in a crash or
// an empty result. The open index of the fixture is deliberately not passed.
TEST_F(MemorySearch, NoOpenIndex) {
    search::SearchState closed;
    auto r = collect_memory_hits(dir.path(), &closed, "quokka", {}, 20, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 503);
    EXPECT_EQ(r.error().message, "Search not initialized");
    r = collect_memory_hits(dir.path(), nullptr, "quokka", {}, 20, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 503);
}

TEST_F(MemorySearch, ReplyAndFallbacks) {
    MemorySearchHit h;
    h.page_id = "id";
    h.title = "t";
    h.ns = "x";
    h.path = "ai/memory/x/t.md";
    h.snippet = "s";
    // The score is a float widened to double for output, so 0.1f is written as
    // 0.10000000149011612.
    h.score = 0.1f;
    h.verified_on = UtcDateTime::from_unix(1'700'000'000, 5'000'000);
    MemorySearchHit nan_hit = h;
    // JSON has no way to write not-a-number, so such a score becomes null.
    nan_hit.score = std::numeric_limits<float>::quiet_NaN();
    // The text is compared whole, which fixes the key order too. Absent optional fields appear as
    // null and are not left out, and the namespaces are repeated as given, duplicates included.
    EXPECT_EQ(memory_search_reply_json({"fulltext", {h, nan_hit}}, {"x", "x"}),
              R"({"ranking":"fulltext","namespaces":["x","x"],"hits":[)"
              R"({"page_id":"id","title":"t","namespace":"x","path":"ai/memory/x/t.md","snippet":"s",)"
              R"("score":0.10000000149011612,"kind":null,"stale":false,"verified_on":"2023-11-14T22:13:20.005Z",)"
              R"("written_by_name":null,"reviewed":true,"read_count":0,"last_read":null},)"
              R"({"page_id":"id","title":"t","namespace":"x","path":"ai/memory/x/t.md","snippet":"s",)"
              R"("score":null,"kind":null,"stale":false,"verified_on":"2023-11-14T22:13:20.005Z",)"
              R"("written_by_name":null,"reviewed":true,"read_count":0,"last_read":null}]})");

    MemorySearchHit other = h;
    other.page_id = "second";
    // No model, no hits, or nothing listening: the full-text order, without waiting long.
    EXPECT_EQ(rerank_memory_hits({h, other}, "q", "", "http://127.0.0.1:9").ranking, "fulltext");
    EXPECT_EQ(rerank_memory_hits({}, "q", "m", "http://127.0.0.1:9").ranking, "fulltext");
    // Extra slashes after the address must lead to the same fallback, with both hits still there
    // and in their order.
    auto r = rerank_memory_hits({h, other}, "q", "m", "http://127.0.0.1:9///");
    EXPECT_EQ(r.ranking, "fulltext");
    ASSERT_EQ(r.hits.size(), 2u);
    EXPECT_EQ(r.hits[1].page_id, "second");
}

}  // namespace
}  // namespace nuvrel::memory
