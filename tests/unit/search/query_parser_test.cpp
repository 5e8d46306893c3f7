/*
 * Pins down the query language by turning each text into one string, either the parsed tree as
 * describe_query prints it or the error message, and comparing that with a table. Accepted and
 * rejected texts go through the same helper. A last test checks the field names that may stand
 * before a colon.
 */
#include "search/query_parser.hpp"

#include <gtest/gtest.h>

using namespace nuvrel::search;

namespace {

// Returns the error text in place of a tree, so a query that unexpectedly fails shows its reason
// in the failed comparison. With prefix set, the last word is parsed as one still being typed.
std::string tree(std::string_view q, bool prefix = false) {
    auto r = parse_query(q, ParseOptions{.prefix_last_word = prefix});
    if (!r) return r.error().to_string();
    return describe_query(*r);
}

}  // namespace

TEST(QueryParser, Grammar) {
    struct Case {
        const char* query;
        // Changes only how the end of the text is read: "pass" becomes a prefix, but a closing
        // quote or parenthesis, or an exclusion, keeps the last word exact.
        bool prefix;
        // In the printed form "*:" means no field was named, and a star after the quotes marks a
        // prefix. "a OR b c" shows that words side by side bind tighter than OR; parentheses turn
        // that round.
        const char* tree;
    } cases[] = {
        {"bank", false, "*:\"bank\""},
        {"Bank Account", false, "(and *:\"bank\" *:\"account\")"},
        {"a AND b", false, "(and *:\"a\" *:\"b\")"},
        {"a OR b c", false, "(or *:\"a\" (and *:\"b\" *:\"c\"))"},
        {"(a OR b) c", false, "(and (or *:\"a\" *:\"b\") *:\"c\")"},
        {"a -b +c", false, "(and *:\"a\" (not *:\"b\") *:\"c\")"},
        {"NOT a", false, "(not *:\"a\")"},
        {"a NOT NOT b", false, "(and *:\"a\" (not (not *:\"b\")))"},
        {"foo-bar", false, "*:\"foo bar\""},
        {"\"Exact Phrase\"", false, "*:\"exact phrase\""},
        {"\"foo ba\"*", false, "*:\"foo ba\"*"},
        {"pass*", false, "*:\"pass\"*"},
        {"title:pass*", false, "title:\"pass\"*"},
        {"tags:work", false, "tags:\"work\""},
        {"content:\"two words\"", false, "content:\"two words\""},
        {"folder:Work/Projects", false, "folder:\"Work/Projects\""},
        {"path:\"notes/My Page.md\"", false, "path:\"notes/My Page.md\""},
        {"has_secrets:true", false, "has_secrets:\"true\""},
        {"folder:work*", false, "folder:\"work\"*"},
        {"unknown:thing", false, "*:\"unknown thing\""},  // not a field: just words
        {"and or not", false, "(and *:\"and\" *:\"or\" *:\"not\")"},
        {"a -- b", false, "(and *:\"a\" *:\"b\")"},  // no letters: contributes nothing
        {"--", false, "(empty)"},
        // The word being typed.
        {"pass", true, "*:\"pass\"*"},
        {"bank pas", true, "(and *:\"bank\" *:\"pas\"*)"},
        {"foo-ba", true, "*:\"foo ba\"*"},
        {"test --", true, "(and *:\"test\" (nothing))"},
        {"a OR pas", true, "(or *:\"a\" *:\"pas\"*)"},
        {"foo -bar", true, "(and *:\"foo\" (not *:\"bar\"))"},  // an exclusion stays exact
        {"foo AND", true, "(and *:\"foo\" *:\"and\"*)"},        // may be the start of "Andrew"
        {"x \"a b\"", true, "(and *:\"x\" *:\"a b\")"},
        {"(a b)", true, "(and *:\"a\" *:\"b\")"},
        {"a\u3000ba", true, "(and *:\"a\" *:\"ba\"*)"},  // ideographic space separates words
    };
    for (const auto& c : cases) EXPECT_EQ(tree(c.query, c.prefix), c.tree) << c.query;
}

// Byte offsets count from 0 and point at the token to blame, not at the end of the text: in "a (b"
// that is the parenthesis at byte 2. These rows are parsed without the typed-word option, under
// which a final AND is read as a word instead of being refused.
TEST(QueryParser, RejectedTextsSayWhy) {
    struct Case {
        const char* query;
        const char* error;
    } cases[] = {
        {"\"open phrase", "query parse error: unterminated quoted phrase at byte 0"},
        {"a (b", "query parse error: missing ')' for '(' at byte 2"},
        {"a)", "query parse error: unexpected ')' at byte 1"},
        {"()", "query parse error: empty parentheses at byte 0"},
        {"a OR", "query parse error: OR at byte 2 needs a term after it"},
        {"OR a", "query parse error: OR at byte 0 needs a term before it"},
        {"AND a", "query parse error: AND at byte 0 needs a term before it"},
        {"a AND", "query parse error: AND at byte 2 needs a term after it"},
        {"a NOT", "query parse error: NOT at byte 2 needs a term after it"},
        {"title:", "query parse error: missing value after 'title:'"},
        {"title: x", "query parse error: missing value after 'title:'"},
    };
    for (const auto& c : cases) EXPECT_EQ(tree(c.query), c.error) << c.query;
}

TEST(QueryParser, FieldNames) {
    // Covers the values 0 to 7; a field numbered beyond that is not checked until the bound grows.
    for (int i = 0; i < 8; ++i) {
        auto f = static_cast<Field>(i);
        // The round trip also fails if two fields share a name, since the lookup can return only
        // one of them.
        EXPECT_EQ(field_by_name(field_name(f)), f);
    }
    // Field names are matched with their case, so only the lower-case spelling is known.
    EXPECT_FALSE(field_by_name("Title"));
    EXPECT_TRUE(is_raw_field(Field::Folder));
    EXPECT_FALSE(is_raw_field(Field::SecretLabels));
}
