// The stored record, body included, read from the index: every hit carries the page's own fields
// and the snippet the reference snippet maker cuts from the page's own body, over the search
// fixtures, their words and prefixes, and the query corpus.
#include <gtest/gtest.h>

#include <map>

#include "pages/secret.hpp"
#include "search/query.hpp"
#include "search_fixture.hpp"
#include "support/files.hpp"

using namespace nuvrel;
using namespace nuvrel::search;
namespace fs = std::filesystem;

TEST(SearchStoredForm, HitsCarryThePagesFieldsAndReferenceSnippets) {
    nuvrel::testing::TempDir vault;
    auto index = search::testing::open_or_die(search::testing::index_dir(vault));
    std::vector<SearchDocument> docs;
    std::map<std::string, SearchDocument> by_id;
    for (const auto& p : search::testing::fixture_pages()) {
        docs.push_back(pages::build_search_document(p));
        by_id[docs.back().page_id] = docs.back();
    }
    ASSERT_TRUE(index_page_documents(index, docs));

    std::vector<std::string> queries = {"needle",          "NEEDLE",      "test",      "fox", "quick brown",
                                        "\"quick brown\"", "foo",         "ba",        "te*", "pin",
                                        "bank -passage",   "folder:misc", "tags:work", "a"};
    for (const auto& d : docs) {
        for (const auto& w : analyse_text(d.title + " " + d.content)) {
            queries.push_back(w);
            if (w.size() > 2) queries.push_back(w.substr(0, 2));
        }
    }
    for (const auto& e : fs::directory_iterator(fs::path(NUVREL_SOURCE_DIR) / "tests/fuzz/query_parser"))
        queries.push_back(nuvrel::testing::slurp(e.path()));

    std::size_t hits = 0;
    for (const auto& q : queries) {
        for (const auto& scope : {SearchScope::all(), SearchScope::in_folder("misc"), SearchScope::secrets_only()}) {
            auto r = execute_search(index, q, scope, 20);
            if (!r) continue;  // a query the parser refuses is refused alike everywhere
            for (const auto& hit : *r) {
                ++hits;
                const auto it = by_id.find(hit.page_id);
                ASSERT_NE(it, by_id.end()) << hit.page_id;
                const SearchDocument& d = it->second;
                EXPECT_EQ(hit.title, d.title);
                EXPECT_EQ(hit.folder, d.folder);
                EXPECT_EQ(hit.path, d.path);
                EXPECT_EQ(hit.snippet, make_snippet_reference(d.content, q)) << q;
            }
        }
    }
    EXPECT_GT(hits, 100u);
}
