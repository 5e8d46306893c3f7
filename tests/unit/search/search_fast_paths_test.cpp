// The search's quick paths against their references: hits ranked by relevance and one key for all,
// whose records come from the record file or are read in document order through one value stream,
// against hits ranked by relevance alone with one whole document read per hit in rank order; and
// the ASCII snippet maker against the Unicode one over every ASCII byte. Inputs: the search
// fixtures, the page fixtures and page fuzz corpora as documents, generated documents (empty,
// non-ASCII, upper-case and long bodies, nested folders, replaced and removed pages), and the query
// corpus with the documents' words and prefixes, in every scope and at several limits; the same
// over words in from a few to nearly all of many pages, with many equal weights. And the reader
// that reopens only after a change in the index folder, against one that reopens on every search,
// while another handle (as another process would) commits, and after the folder is rebuilt.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>

#include "pages/secret.hpp"
#include "search/query.hpp"
#include "search_fixture.hpp"
#include "support/files.hpp"

using namespace nuvrel;
using namespace nuvrel::search;
namespace fs = std::filesystem;

namespace {

std::vector<SearchDocument> corpus_documents() {
    std::vector<SearchDocument> docs;
    for (const auto& p : search::testing::fixture_pages()) docs.push_back(pages::build_search_document(p));
    const fs::path src(NUVREL_SOURCE_DIR);
    int n = 0;
    for (const char* dir : {"tests/fixtures/pages", "tests/fuzz/front_matter", "tests/fuzz/secret_blocks"}) {
        for (const auto& e : fs::directory_iterator(src / dir)) {
            if (!e.is_regular_file() || e.path().extension() != ".md") continue;
            auto parsed = pages::parse_page_text(nuvrel::testing::slurp(e.path()));
            if (!parsed) continue;
            pages::Page p;
            p.meta = parsed->meta;
            p.meta.id = "corpus-" + std::to_string(++n);
            p.content = parsed->body;
            p.path = (p.meta.folder.empty() ? "" : p.meta.folder + "/") + p.meta.id + ".md";
            docs.push_back(pages::build_search_document(p));
        }
    }
    return docs;
}

const std::vector<std::string> kWords = {"alpha", "Alpha",  "ALPHABET", "beta",    "betamax", "gamma",
                                         "delta", "deltas", "echo",     "echoing", "zulu",    "Zebra",
                                         "café",  "Ωmega",  "straße",   "x",       "42",      "key"};
const std::vector<std::string> kFolders = {"", "a", "a/b", "ab", "a/b/c", "misc", "work/projects"};

std::vector<SearchDocument> generated_documents(std::mt19937& rng) {
    std::vector<SearchDocument> docs;
    for (int i = 0; i < 400; ++i) {
        std::string content;
        const std::size_t words = i % 37 == 0 ? 0 : i % 23 == 0 ? 900 : rng() % 60;
        for (std::size_t w = 0; w < words; ++w) {
            content += kWords[rng() % kWords.size()];
            content += rng() % 9 == 0 ? ".\n" : " ";
        }
        std::string title = kWords[rng() % kWords.size()] + " " + std::to_string(i);
        std::string labels = i % 5 == 0 ? kWords[rng() % kWords.size()] : "";
        docs.push_back(search::testing::doc("gen-" + std::to_string(i), title, content, kWords[rng() % kWords.size()],
                                            labels, kFolders[rng() % kFolders.size()]));
    }
    return docs;
}

std::vector<std::string> queries_for(const std::vector<SearchDocument>& docs) {
    std::vector<std::string> queries = {"needle",
                                        "NEEDLE",
                                        "test",
                                        "fox",
                                        "quick brown",
                                        "\"quick brown\"",
                                        "foo",
                                        "ba",
                                        "te*",
                                        "pin",
                                        "bank -passage",
                                        "folder:misc",
                                        "tags:work",
                                        "a",
                                        "alpha",
                                        "al",
                                        "ALPHA beta",
                                        "alpha OR zulu",
                                        "-alpha",
                                        "café",
                                        "CAFÉ",
                                        "ωmega",
                                        "straße",
                                        "has_secrets:true",
                                        "key",
                                        "ke",
                                        "delta*",
                                        "title:alpha",
                                        "zz",
                                        "42"};
    std::set<std::string> words;
    for (const auto& d : docs)
        for (const auto& w : analyse_text(d.title + " " + d.content)) words.insert(w);
    for (const auto& w : words) {
        queries.push_back(w);
        if (w.size() > 2) queries.push_back(w.substr(0, 2));
    }
    for (const auto& e : fs::directory_iterator(fs::path(NUVREL_SOURCE_DIR) / "tests/fuzz/query_parser"))
        queries.push_back(nuvrel::testing::slurp(e.path()));
    return queries;
}

}  // namespace

TEST(SearchFastPaths, HitsEqualTheReference) {
    nuvrel::testing::TempDir vault;
    auto index = search::testing::open_or_die(search::testing::index_dir(vault));
    std::mt19937 rng(6060);
    std::vector<SearchDocument> docs = corpus_documents();
    const auto generated = generated_documents(rng);
    docs.insert(docs.end(), generated.begin(), generated.end());
    ASSERT_TRUE(index_page_documents(index, docs));
    // Replaced and removed pages leave the engine's documents out of step with the order they came in.
    for (int i = 0; i < 400; i += 7) {
        SearchDocument d = generated[static_cast<std::size_t>(i)];
        d.content = i % 2 ? "" : "replaced ALPHA body " + d.content;
        ASSERT_TRUE(index_page_document(index, d));
    }
    for (int i = 3; i < 400; i += 11) ASSERT_TRUE(remove_page_from_index(index, "gen-" + std::to_string(i)));

    const std::vector<SearchScope> scopes = {SearchScope::all(),
                                             SearchScope::secrets_only(),
                                             SearchScope::in_folder("a"),
                                             SearchScope::in_folder("a/b"),
                                             SearchScope::in_folder("misc"),
                                             SearchScope::in_folder("")};
    std::size_t hits = 0;
    for (const auto& q : queries_for(docs)) {
        for (const auto& scope : scopes) {
            for (std::size_t limit : {1u, 2u, 7u, 20u, 500u}) {
                auto fast = execute_search(index, q, scope, limit);
                auto reference = execute_search_reference(index, q, scope, limit);
                ASSERT_EQ(fast.has_value(), reference.has_value()) << q;
                if (!fast) {
                    EXPECT_EQ(fast.error().to_string(), reference.error().to_string()) << q;
                    continue;
                }
                ASSERT_EQ(*fast, *reference) << "query: " << q << " folder: " << scope.folder << " limit: " << limit;
                hits += fast->size();
            }
        }
    }
    EXPECT_GT(hits, 10'000u);
}

TEST(SearchFastPaths, RankingsOfFewAndOfManyMatchesEqualTheReference) {
    // Words in from five of the pages to nearly all of them, and pages alike but for their names,
    // whose equal weights the engine orders by document: many matches tie the lowest hit kept.
    nuvrel::testing::TempDir vault;
    auto index = search::testing::open_or_die(search::testing::index_dir(vault));
    std::vector<SearchDocument> docs;
    for (int i = 0; i < 1500; ++i) {
        std::string content = i % 300 == 0 ? "rare " : "";
        if (i % 5 == 0) content += "some ";
        if (i % 2 == 0) content += "many ";
        if (i % 10 != 0) content += "most ";
        for (int k = i % 7; k > 0; --k) content += "filler ";
        docs.push_back(search::testing::doc("page-" + std::to_string(i), "page " + std::to_string(i % 40), content,
                                            i % 3 == 0 ? "many" : "", i % 50 == 0 ? "some" : "",
                                            kFolders[static_cast<std::size_t>(i) % kFolders.size()]));
    }
    ASSERT_TRUE(index_page_documents(index, docs));

    const std::vector<std::string> queries = {"rare",       "some",         "many",       "most",    "ra",
                                              "so",         "ma",           "mo",         "fi",      "page",
                                              "some many",  "many OR rare", "most -some", "some ma", "\"page 1\"",
                                              "title:page", "tags:ma*",     "rare OR so", "-many",   "page 3"};
    const std::vector<SearchScope> scopes = {SearchScope::all(), SearchScope::secrets_only(),
                                             SearchScope::in_folder("a"), SearchScope::in_folder("misc")};
    std::size_t hits = 0;
    for (const auto& q : queries) {
        for (const auto& scope : scopes) {
            for (std::size_t limit : {1u, 20u, 100u, 500u, 1000u}) {
                auto fast = execute_search(index, q, scope, limit);
                auto reference = execute_search_reference(index, q, scope, limit);
                ASSERT_TRUE(fast && reference) << q;
                ASSERT_EQ(*fast, *reference) << "query: " << q << " folder: " << scope.folder << " limit: " << limit;
                hits += fast->size();
            }
        }
    }
    EXPECT_GT(hits, 30'000u);
}

TEST(SearchFastPaths, AsciiSnippetsOverEveryByteEqualTheReference) {
    // Every ASCII byte, the letters' neighbours ('@', '[', '`', '{') among them, in runs long enough
    // that the anchor falls anywhere in and around the snippet's window.
    std::mt19937 rng(6062);
    std::vector<std::string> contents;
    for (int n = 0; n < 3000; ++n) {
        std::string c;
        for (std::size_t k = rng() % 400; k > 0; --k) {
            if (rng() % 6 == 0)
                c += std::string(rng() % 2 ? "Key@[`{" : "aZ kEY zA");
            else
                c += static_cast<char>(rng() % 128);
        }
        contents.push_back(std::move(c));
    }
    const std::vector<std::string> queries = {"key",
                                              "KEY",
                                              "@",
                                              "[",
                                              "`",
                                              "{",
                                              "az",
                                              "Z",
                                              "k*",
                                              "ey@[`{",
                                              "\x7F",
                                              "\x01",
                                              "Key@[`{",
                                              "zA",
                                              "\xE2\x84\xAA"
                                              "ey"};
    for (const auto& c : contents)
        for (const auto& q : queries)
            ASSERT_EQ(make_snippet(c, q), make_snippet_reference(c, q)) << "content: " << c << "\nquery: " << q;
}

TEST(SearchFastPaths, ReopeningOnlyAfterAChangeSeesWhatReopeningEveryTimeSees) {
    nuvrel::testing::TempDir vault;
    const fs::path dir = search::testing::index_dir(vault);
    std::mt19937 rng(6063);
    const auto docs = generated_documents(rng);
    {
        auto first = search::testing::open_or_die(dir);
        ASSERT_TRUE(index_page_documents(first, std::span(docs).first(100)));
    }
    auto watching = search::testing::open_or_die(dir);
    auto reopening = search::testing::open_or_die(dir);
    const std::vector<std::string> queries = {"alpha", "al", "zulu", "gen", "replaced", "42", "x", "Zebra"};
    auto same = [&](const std::string& when, bool against_fresh) {
        std::optional<SearchIndex> fresh;
        if (against_fresh) fresh = search::testing::open_or_die(dir);
        for (const auto& q : queries) {
            // Twice: the second search comes with no change since the first.
            for (int again = 0; again < 2; ++again) {
                auto fast = execute_search(watching, q, SearchScope::all(), 500);
                auto reference = execute_search_reference(reopening, q, SearchScope::all(), 500);
                ASSERT_EQ(fast.has_value(), reference.has_value()) << when << ": " << q;
                if (!fast) {
                    EXPECT_EQ(fast.error().to_string(), reference.error().to_string()) << when << ": " << q;
                    continue;
                }
                ASSERT_EQ(*fast, *reference) << when << ": " << q;
                if (fresh) {
                    ASSERT_EQ(*fast, *execute_search_reference(*fresh, q, SearchScope::all(), 500)) << when;
                }
            }
        }
    };
    same("before any change", true);
    for (int round = 0; round < 40; ++round) {
        {
            auto other = search::testing::open_or_die(dir);
            // One to three commits between two searches: new pages, replaced ones, removed ones.
            for (std::size_t k = rng() % 3 + 1; k > 0; --k) {
                SearchDocument d = docs[rng() % docs.size()];
                switch (rng() % 3) {
                    case 0:
                        ASSERT_TRUE(index_page_document(other, d));
                        break;
                    case 1:
                        d.content = "replaced " + d.content;
                        ASSERT_TRUE(index_page_document(other, d));
                        break;
                    default:
                        ASSERT_TRUE(remove_page_from_index(other, d.page_id));
                }
            }
        }
        same("round " + std::to_string(round), true);
    }
    // Rebuilt elsewhere: the folder itself is replaced under both readers.
    std::error_code ec;
    fs::remove_all(dir, ec);
    {
        auto rebuilt = search::testing::open_or_die(dir);
        ASSERT_TRUE(index_page_documents(rebuilt, std::span(docs).last(50)));
    }
    same("after the folder was rebuilt", false);
    {
        auto other = search::testing::open_or_die(dir);
        ASSERT_TRUE(index_page_document(other, docs.front()));
    }
    same("after a commit to the rebuilt folder", false);
}
