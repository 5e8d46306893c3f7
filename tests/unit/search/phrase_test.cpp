/*
 * Checks phrase matching at two levels: first text_holds_phrase on hand-written texts, then whole
 * queries run by execute_search. In the second part each query is paired with a Xapian query of
 * the same meaning, built by hand and run on a reference database that stores word positions. Both
 * sides are filled from the same generated pages and report page ids, so the two sets of ids must
 * be equal. The pages have to be written on both sides before the comparing loop starts.
 */
#include "search/phrase.hpp"

#include <gtest/gtest.h>
#include <xapian.h>

#include <algorithm>
#include <random>
#include <set>

#include "search/analyser.hpp"
#include "search/query.hpp"
#include "search_fixture.hpp"

using namespace nuvrel::search;
using namespace nuvrel::search::testing;
using nuvrel::testing::TempDir;

TEST(Phrase, TextHoldsTheWordsSideBySideInOrder) {
    using Parts = std::vector<std::vector<std::string>>;
    // The outer list of parts has one entry per word position, the inner list the terms accepted
    // there. In "a a a b" a match begun at the first word takes two words and then meets "a" where
    // "b" is due; the phrase holds only from the second word on.
    const struct {
        const char* text;
        Parts parts;
        bool holds;
    } cases[] = {
        {"the quick brown fox", {{"quick"}, {"brown"}}, true},
        {"brown quick fox", {{"quick"}, {"brown"}}, false},
        {"quick the brown", {{"quick"}, {"brown"}}, false},
        {"Quick, BROWN!", {{"quick"}, {"brown"}}, true},  // folded; marks are no words
        {"quick", {{"quick"}, {"brown"}}, false},
        {"", {{"quick"}, {"brown"}}, false},
        // A start that fails part-way still begins another.
        {"a a a b", {{"a"}, {"a"}, {"b"}}, true},
        {"a b a b c", {{"a"}, {"b"}, {"c"}}, true},
        {"a b d a b", {{"a"}, {"b"}, {"c"}}, false},
        // The last word being typed: any of its terms.
        {"foo bar", {{"foo"}, {"bam", "bar", "baz"}}, true},
        {"foo bat", {{"foo"}, {"bam", "bar", "baz"}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(text_holds_phrase(c.text, c.parts), c.holds) << c.text;
}

// The engine's own phrase search over word positions is the judge: random pages of a few words,
// indexed by the index and, with positions, into a database of the engine's own; every phrase,
// alone or beside words and other phrases, finds the same pages in both.
TEST(Phrase, FindsWhatTheEnginesPositionalPhraseFinds) {
    const std::vector<std::string> words = {"ant", "bee", "cat", "cow", "dog", "doe"};
    // The fixed seed gives the same pages and phrases on every run. Pages, three-word phrases and
    // combined queries draw from this one generator in turn, so an added draw changes what follows
    // it.
    std::mt19937 rng(85);
    std::vector<SearchDocument> docs;
    TempDir reference_dir;
    Xapian::WritableDatabase reference(reference_dir.path().string(), Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
    for (int i = 0; i < 400; ++i) {
        std::string content;
        // rng() % 10 is 0 to 9, so a page has 3 to 12 words.
        for (int n = 3 + static_cast<int>(rng() % 10); n > 0; --n) content += words[rng() % words.size()] + " ";
        // The title "Page" is none of the six words, so it cannot cause a hit that the reference,
        // which holds only the content, would lack.
        docs.push_back(doc("p" + std::to_string(i), "Page", content));
        Xapian::Document d;
        Xapian::termpos pos = 0;
        // Positions count up by one from 1, so neighbouring words differ by exactly 1, which is
        // what the phrase operator measures.
        for (const auto& w : analyse_text(content)) d.add_posting(w, ++pos);
        d.set_data(docs.back().page_id);
        reference.add_document(d);
    }
    reference.commit();

    TempDir vault;
    auto index = open_or_die(index_dir(vault));
    ASSERT_TRUE(index_page_documents(index, docs));

    struct Phrase {
        std::string query;
        // One query per word position; a position that accepts several words holds an OR of them.
        std::vector<Xapian::Query> parts;
    };
    std::vector<Phrase> phrases;
    // Gives 36 ordered pairs, a word with itself included: "ant ant" needs two occurrences side by
    // side.
    for (const auto& a : words)
        for (const auto& b : words)
            phrases.push_back({"\"" + a + " " + b + "\"", {Xapian::Query(a), Xapian::Query(b)}});
    for (int i = 0; i < 30; ++i) {
        Phrase p{"\"", {}};
        for (int n = 0; n < 3; ++n) {
            const auto& w = words[rng() % words.size()];
            p.query += (n ? " " : "") + w;
            p.parts.emplace_back(w);
        }
        p.query += "\"";
        phrases.push_back(std::move(p));
    }
    // A word being typed at the end: any word it begins.
    for (const auto& a : words)
        for (const std::string typed : {"co", "do"}) {
            // Only "cow" begins with "co", but both "dog" and "doe" begin with "do", so one
            // alternative and several are both tried.
            std::vector<Xapian::Query> any;
            for (const auto& w : words)
                if (w.starts_with(typed)) any.emplace_back(w);
            phrases.push_back(
                {a + "-" + typed, {Xapian::Query(a), Xapian::Query(Xapian::Query::OP_OR, any.begin(), any.end())}});
        }

    // Phrases beside words and other phrases: either, excluded, both.
    auto phrase_of = [](const std::string& a, const std::string& b) {
        const std::vector<Xapian::Query> ab = {Xapian::Query(a), Xapian::Query(b)};
        // The window of 2 equals the number of terms, which forces them to be adjacent; a larger
        // one would let other words stand between them.
        return Xapian::Query(Xapian::Query::OP_PHRASE, ab.begin(), ab.end(), 2);
    };
    std::vector<std::pair<std::string, Xapian::Query>> combined;
    for (int i = 0; i < 20; ++i) {
        const auto& a = words[rng() % words.size()];
        const auto& b = words[rng() % words.size()];
        const auto& c = words[rng() % words.size()];
        const auto& d = words[rng() % words.size()];
        combined.emplace_back(c + " OR \"" + a + " " + b + "\"",
                              Xapian::Query(Xapian::Query::OP_OR, Xapian::Query(c), phrase_of(a, b)));
        combined.emplace_back(c + " -\"" + a + " " + b + "\"",
                              Xapian::Query(Xapian::Query::OP_AND_NOT, Xapian::Query(c), phrase_of(a, b)));
        combined.emplace_back("\"" + a + " " + b + "\" \"" + c + " " + d + "\"",
                              Xapian::Query(Xapian::Query::OP_AND, phrase_of(a, b), phrase_of(c, d)));
    }
    // An excluded phrase whose last word is a prefix.
    for (const auto& a : words)
        for (const std::string typed : {"co", "do"}) {
            std::vector<Xapian::Query> any;
            for (const auto& w : words)
                if (w.starts_with(typed)) any.emplace_back(w);
            const std::vector<Xapian::Query> parts = {Xapian::Query(a),
                                                      Xapian::Query(Xapian::Query::OP_OR, any.begin(), any.end())};
            // The star is written out because an excluded word at the end of a query is otherwise
            // matched exactly, not as a prefix.
            combined.emplace_back(
                "bee -\"" + a + " " + typed + "\"*",
                Xapian::Query(Xapian::Query::OP_AND_NOT, Xapian::Query("bee"),
                              Xapian::Query(Xapian::Query::OP_PHRASE, parts.begin(), parts.end(), 2)));
        }
    for (auto& p : phrases)
        combined.emplace_back(p.query, Xapian::Query(Xapian::Query::OP_PHRASE, p.parts.begin(), p.parts.end(),
                                                     static_cast<Xapian::termcount>(p.parts.size())));

    // Guards against a run where both sides agree only by finding nothing. The list holds 60
    // random combinations, 12 excluded prefixes and 78 plain phrases, 150 in all, so at least 76
    // must find a page.
    std::size_t found_somewhere = 0;
    for (const auto& [query, judge] : combined) {
        SCOPED_TRACE(query);
        Xapian::Enquire enquire(reference);
        enquire.set_query(judge);
        std::set<std::string> expected;
        // There are 400 pages, so neither the 1000 asked for here nor the limit of 500 below can
        // cut a result short.
        const Xapian::MSet judged = enquire.get_mset(0, 1000);
        for (auto it = judged.begin(); it != judged.end(); ++it) expected.insert(it.get_document().get_data());

        auto hits = execute_search(index, query, SearchScope::all(), 500);
        ASSERT_TRUE(hits) << hits.error().to_string();
        // Sets leave the ranking out: the two sides need to agree on which pages match, not on
        // their order or scores.
        std::set<std::string> got;
        for (const auto& h : *hits) got.insert(h.page_id);
        EXPECT_EQ(got, expected);
        if (!expected.empty()) ++found_somewhere;
    }
    // The phrases are not all rare: most find pages.
    EXPECT_GT(found_somewhere, combined.size() / 2);
}
