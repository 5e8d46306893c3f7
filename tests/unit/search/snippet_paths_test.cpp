// The snippet maker's ASCII path against the full Unicode one: over the search fixtures, the
// query corpus and generated texts, every snippet is the same byte for byte.
#include <gtest/gtest.h>

#include <random>

#include "search/query.hpp"
#include "search_fixture.hpp"
#include "support/files.hpp"

using namespace nuvrel::search;
namespace fs = std::filesystem;

TEST(SnippetPaths, AsciiPathEqualsTheReference) {
    std::vector<std::string> contents, queries = {"",
                                                  " ",
                                                  "*",
                                                  "x",
                                                  "needle",
                                                  "NEEDLE",
                                                  "Needle*",
                                                  "a b",
                                                  "  lorem",
                                                  "\xE2\x84\xAA"
                                                  "ey",  // KELVIN SIGN lower-cases to k
                                                  "\xC4\xB0stanbul",
                                                  "\xCE\xA9",
                                                  "fo",
                                                  "foo bar",
                                                  "title:foo",
                                                  "\"quick brown\"",
                                                  "-draft",
                                                  "word3",
                                                  "ipsum*"};
    for (const auto& p : nuvrel::search::testing::fixture_pages()) {
        contents.push_back(p.content);
        queries.push_back(p.meta.title);
    }
    for (const auto& e : fs::directory_iterator(fs::path(NUVREL_SOURCE_DIR) / "tests/fuzz/query_parser")) {
        const std::string text = nuvrel::testing::slurp(e.path());
        contents.push_back(text);
        queries.push_back(text);
    }
    // Words, runs without white space, every ASCII white space, upper case, the anchor near
    // either end and near the window's edges.
    static const std::string pieces[] = {"word", "Key", "KEY", " ",    "  ", "\t", "\n",  "\r\n",
                                         "\v",   "\f",  "x",   "abc.", "-",  "*",  "key", std::string(120, 'y'),
                                         "\x1F"};
    std::mt19937 rng(6061);
    for (int n = 0; n < 4000; ++n) {
        std::string c;
        for (std::size_t k = rng() % 120; k > 0; --k) c += pieces[rng() % std::size(pieces)];
        contents.push_back(std::move(c));
    }
    queries.insert(queries.end(), {"key", "KEY more", "ke*", "yyyy", "\tkey", "abc.", "-"});
    // The non-ASCII texts take the reference path; they stay here to show the switch is sound.
    contents.push_back("caf\xC3\xA9 key \xCE\xA3 end");
    // ... also where the first byte beyond ASCII comes long after the anchor, at any offset.
    for (std::size_t pad = 0; pad < 80; ++pad) {
        std::string c(60, 'a');
        c.append(" Key ").append(100 + pad, 'b').append("\xE2\x80\x83tail");
        contents.push_back(std::move(c));
    }
    for (const auto& c : contents)
        for (const auto& q : queries)
            ASSERT_EQ(make_snippet(c, q), make_snippet_reference(c, q)) << "content: " << c << "\nquery: " << q;
}
