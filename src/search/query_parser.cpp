/*
 * Turns a query string into a QueryNode tree in two passes. lex cuts the text into tokens with
 * byte spans, then Parser walks them by recursive descent, from OR through AND and the unary signs
 * down to single terms, and make_match turns a word token into a leaf. Between the passes
 * parse_query may pick the last token as a word still being typed, and it does so by token index,
 * so the list must not change afterwards. The first error ends the parse and carries the byte
 * position where one is known.
 */
#include "search/query_parser.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "base/expected.hpp"
#include "search/analyser.hpp"

namespace nuvrel::search {
namespace {

// In the order of the Field enumerators: field_name and field_by_name cast between the enumerator
// and the index here, so a field added or moved in one must be in the other too.
constexpr std::array<std::string_view, 8> kFieldNames = {"page_id",       "title",  "content", "tags",
                                                         "secret_labels", "folder", "path",    "has_secrets"};

struct Token {
    enum class Kind { LParen, RParen, And, Or, Not, Plus, Minus, Word };
    Kind kind = Kind::Word;
    std::size_t begin = 0;  // byte span in the query
    std::size_t end = 0;
    // AND, OR and NOT keep their spelling here as well, for error messages and so that parse_query
    // can turn them back into words.
    std::string text;            // Word: the value (without field, quotes or trailing stars)
    std::optional<Field> field;  // Word: field:value
    bool quoted = false;
    bool star = false;
};

// Decodes one code point; invalid bytes come back as U+FFFD-like non-space, non-word.
UChar32 next_cp(std::string_view s, std::size_t& i) {
    // Needs i < s.size(). U8_NEXT moves on by at least one byte even over a malformed sequence, so
    // loops built on this end; the code point is then negative, which callers test before asking
    // for its properties.
    int32_t at = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(at);
    return c;
}

// `next` gets the end of the code point whether or not it is white space, and is left alone past
// the end of the text.
bool space_at(std::string_view s, std::size_t i, std::size_t* next = nullptr) {
    if (i >= s.size()) return false;
    std::size_t j = i;
    UChar32 c = next_cp(s, j);
    if (next) *next = j;
    return c >= 0 && u_isUWhiteSpace(c);
}

// Decides whether a '+' or '-' just before i is a sign: only when a quote, a parenthesis, a letter
// or a number follows.
bool starts_term(std::string_view s, std::size_t i) {
    if (i >= s.size()) return false;
    if (s[i] == '"' || s[i] == '(') return true;
    std::size_t j = i;
    UChar32 c = next_cp(s, j);
    if (c < 0) return false;
    return u_isUAlphabetic(c) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER || u_charType(c) == U_LETTER_NUMBER ||
           u_charType(c) == U_OTHER_NUMBER;
}

SearchError parse_error(std::string msg) {
    return SearchError::query_parse(std::move(msg));
}

// Each round starts at a token's first byte and either consumes something or fails, so the loop
// ends.
std::expected<std::vector<Token>, SearchError> lex(std::string_view q) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < q.size()) {
        std::size_t next = 0;
        if (space_at(q, i, &next)) {
            i = next;
            continue;
        }
        char ch = q[i];
        Token t;
        t.begin = i;
        if (ch == '(' || ch == ')') {
            t.kind = ch == '(' ? Token::Kind::LParen : Token::Kind::RParen;
            t.end = ++i;
            out.push_back(std::move(t));
            continue;
        }
        // Tested only where a token begins, so the '-' in "foo-bar" stays in its word. In "a - b"
        // a space follows the '-', which becomes a word of its own and later drops out as Empty.
        if ((ch == '+' || ch == '-') && starts_term(q, i + 1)) {
            t.kind = ch == '+' ? Token::Kind::Plus : Token::Kind::Minus;
            t.end = ++i;
            out.push_back(std::move(t));
            continue;
        }
        // Expects i at the opening quote and leaves it after the closing one and any stars. A
        // phrase has no escapes: the next quote ends it.
        auto read_phrase = [&](Token& tok) -> std::expected<void, SearchError> {
            std::size_t open = i;
            std::size_t close = q.find('"', i + 1);
            if (close == std::string_view::npos)
                return std::unexpected(parse_error(fmt::format("unterminated quoted phrase at byte {}", open)));
            tok.text = std::string(q.substr(i + 1, close - i - 1));
            tok.quoted = true;
            i = close + 1;
            while (i < q.size() && q[i] == '*') {
                tok.star = true;
                ++i;
            }
            return {};
        };
        if (ch == '"') {
            NUVREL_CHECK(read_phrase(t));
            t.end = i;
            out.push_back(std::move(t));
            continue;
        }
        std::size_t j = i;
        // A quote ends a word, so for title:"a b" this stops after the colon and the phrase is
        // read below with the field already set.
        while (j < q.size() && q[j] != '(' && q[j] != ')' && q[j] != '"' && !space_at(q, j)) {
            std::size_t k = j;
            next_cp(q, k);
            j = k;
        }
        std::string_view word = q.substr(i, j - i);
        i = j;
        // Compared whole, before fields and stars are looked at: "AND*" and "title:OR" are words.
        if (word == "AND" || word == "OR" || word == "NOT") {
            t.kind = word == "AND" ? Token::Kind::And : word == "OR" ? Token::Kind::Or : Token::Kind::Not;
            t.text = std::string(word);
            t.end = i;
            out.push_back(std::move(t));
            continue;
        }
        // Only the first colon counts, and only after a known field name: "title:a:b" looks for
        // "a:b" in title, while "x:y" stays one plain word with its colon.
        if (auto colon = word.find(':'); colon != std::string_view::npos) {
            if (auto f = field_by_name(word.substr(0, colon))) {
                t.field = f;
                word.remove_prefix(colon + 1);
                // The value must touch the colon: "title: foo" and "title:(a b)" are errors, not
                // searches for everything in the field.
                if (word.empty()) {
                    if (i < q.size() && q[i] == '"') {
                        NUVREL_CHECK(read_phrase(t));
                        t.end = i;
                        out.push_back(std::move(t));
                        continue;
                    }
                    return std::unexpected(parse_error(fmt::format("missing value after '{}:'", field_name(*f))));
                }
            }
        }
        // Any number of stars means the same as one. "folder:*" passes the check above, as its
        // value is not empty until the star is cut here.
        while (!word.empty() && word.back() == '*') {
            word.remove_suffix(1);
            t.star = true;
        }
        t.text = std::string(word);
        t.end = i;
        out.push_back(std::move(t));
    }
    return out;
}

QueryNode make_match(const Token& t, bool prefix) {
    QueryNode n;
    n.field = t.field;
    n.prefix = prefix || t.star;
    // The raw value skips the analyser, so its case and punctuation must match the stored term as
    // they stand.
    if (t.field && is_raw_field(*t.field)) {
        n.kind = QueryNode::Kind::Match;
        n.words.push_back(t.text);
        return n;
    }
    // One token may give several words, which stay together in one node as a phrase; `prefix` then
    // concerns the last of them.
    n.words = analyse_text(t.text);
    if (n.words.empty()) {
        // A word being typed that has no letter or digit yet cannot match anything.
        n.kind = prefix ? QueryNode::Kind::Nothing : QueryNode::Kind::Empty;
        n.prefix = false;
        return n;
    }
    n.kind = QueryNode::Kind::Match;
    return n;
}

// Each parse method starts at pos_ and on success leaves it at the first token it did not use. The
// grammar is or = and {OR and}, and = unary {[AND] unary}, unary = NOT unary or a signed or bare
// primary.
class Parser {
public:
    Parser(std::vector<Token> tokens, std::optional<std::size_t> prefix_token)
        : t_(std::move(tokens)), prefix_token_(prefix_token) {}

    // No tokens give an Empty node, not an error. parse_or stops only at the end or at a ')', so a
    // token left over is an unmatched one: "a)" fails with "unexpected ')' at byte 1".
    std::expected<QueryNode, SearchError> run() {
        if (t_.empty()) return QueryNode{};
        auto n = parse_or();
        if (!n) return n;
        if (pos_ < t_.size()) return std::unexpected(unexpected_here());
        return n;
    }

private:
    bool at_end() const { return pos_ >= t_.size(); }
    // Only valid when at_end() is false.
    Token::Kind kind() const { return t_[pos_].kind; }
    // True where no operand can start. Asked right after an operator, so that the error names the
    // operator and its position.
    bool ends_operand() const {
        return at_end() || kind() == Token::Kind::RParen || kind() == Token::Kind::Or || kind() == Token::Kind::And;
    }
    SearchError unexpected_here() const {
        const Token& t = t_[pos_];
        if (t.kind == Token::Kind::RParen) return parse_error(fmt::format("unexpected ')' at byte {}", t.begin));
        return parse_error(fmt::format("unexpected '{}' at byte {}", t.text, t.begin));
    }

    // Drops the operands that are Empty and unwraps a single one left, so And and Or nodes have at
    // least two children: "foo &" becomes just the match for foo. Nothing is kept, since it must
    // still rule pages out.
    static QueryNode combine(QueryNode::Kind k, std::vector<QueryNode> parts) {
        std::vector<QueryNode> kept;
        for (auto& p : parts)
            if (p.kind != QueryNode::Kind::Empty) kept.push_back(std::move(p));
        if (kept.empty()) return QueryNode{};
        if (kept.size() == 1) return std::move(kept.front());
        QueryNode n;
        n.kind = k;
        n.children = std::move(kept);
        return n;
    }

    // "a OR b c" gives (or *:"a" (and *:"b" *:"c")), since each side is a whole parse_and.
    std::expected<QueryNode, SearchError> parse_or() {
        std::vector<QueryNode> parts;
        for (;;) {
            // Catches an OR at the start of the query or of a group; a doubled one, as in "a OR OR
            // b", is already refused below.
            if (!at_end() && kind() == Token::Kind::Or)
                return std::unexpected(
                    parse_error(fmt::format("OR at byte {} needs a term before it", t_[pos_].begin)));
            auto a = parse_and();
            if (!a) return a;
            parts.push_back(std::move(*a));
            if (at_end() || kind() != Token::Kind::Or) break;
            std::size_t at = t_[pos_].begin;
            ++pos_;
            if (ends_operand())
                return std::unexpected(parse_error(fmt::format("OR at byte {} needs a term after it", at)));
        }
        return combine(QueryNode::Kind::Or, std::move(parts));
    }

    std::expected<QueryNode, SearchError> parse_and() {
        std::vector<QueryNode> parts;
        // Set by an operand that was parsed even if it came out Empty, so "& AND b" is accepted
        // and means b.
        bool any = false;
        while (!at_end() && kind() != Token::Kind::RParen && kind() != Token::Kind::Or) {
            if (kind() == Token::Kind::And) {
                std::size_t at = t_[pos_].begin;
                if (!any) return std::unexpected(parse_error(fmt::format("AND at byte {} needs a term before it", at)));
                ++pos_;
                if (ends_operand())
                    return std::unexpected(parse_error(fmt::format("AND at byte {} needs a term after it", at)));
            }
            auto u = parse_unary();
            if (!u) return u;
            parts.push_back(std::move(*u));
            any = true;
        }
        // Reached for an unclosed "(" at the end of the query, or for a ')' with nothing before
        // it.
        if (!any) {
            if (at_end()) return std::unexpected(parse_error("expected a term at the end of the query"));
            return std::unexpected(unexpected_here());
        }
        return combine(QueryNode::Kind::And, std::move(parts));
    }

    static QueryNode negate(QueryNode child) {
        // An exclusion of no words must exclude nothing, so Empty stays Empty and combine drops
        // it.
        if (child.kind == QueryNode::Kind::Empty) return child;
        QueryNode n;
        n.kind = QueryNode::Kind::Not;
        n.children.push_back(std::move(child));
        return n;
    }

    // NOT takes one operand, so "NOT a b" is (and (not *:"a") *:"b"), and it may repeat. Callers
    // make sure a token is there.
    std::expected<QueryNode, SearchError> parse_unary() {
        if (kind() == Token::Kind::Not) {
            std::size_t at = t_[pos_].begin;
            ++pos_;
            if (ends_operand())
                return std::unexpected(parse_error(fmt::format("NOT at byte {} needs a term after it", at)));
            auto c = parse_unary();
            if (!c) return c;
            return negate(std::move(*c));
        }
        if (kind() == Token::Kind::Minus || kind() == Token::Kind::Plus) {
            bool minus = kind() == Token::Kind::Minus;
            ++pos_;
            // A sign takes a primary, not another operator: "-OR" fails with "unexpected 'OR' at
            // byte 1".
            auto c = parse_primary();
            if (!c) return c;
            return minus ? negate(std::move(*c)) : std::move(*c);
        }
        return parse_primary();
    }

    std::expected<QueryNode, SearchError> parse_primary() {
        if (at_end()) return std::unexpected(parse_error("expected a term at the end of the query"));
        const Token& t = t_[pos_];
        switch (t.kind) {
            case Token::Kind::LParen: {
                std::size_t open = t.begin;
                ++pos_;
                // Checked here for a clearer message; parse_and would only report an unexpected
                // ')'.
                if (!at_end() && kind() == Token::Kind::RParen)
                    return std::unexpected(parse_error(fmt::format("empty parentheses at byte {}", open)));
                auto n = parse_or();
                if (!n) return n;
                // After a successful parse_or this means the tokens ran out, so the message points
                // back to the '('.
                if (at_end() || kind() != Token::Kind::RParen)
                    return std::unexpected(parse_error(fmt::format("missing ')' for '(' at byte {}", open)));
                ++pos_;
                return n;
            }
            case Token::Kind::Word: {
                // Compared before pos_ moves on, as prefix_token_ is an index into t_.
                bool prefix = prefix_token_ && *prefix_token_ == pos_;
                ++pos_;
                return make_match(t, prefix);
            }
            default:
                return std::unexpected(unexpected_here());
        }
    }

    std::vector<Token> t_;
    std::optional<std::size_t> prefix_token_;
    std::size_t pos_ = 0;
};

void describe(const QueryNode& n, std::string& out) {
    switch (n.kind) {
        case QueryNode::Kind::Empty:
            out += "(empty)";
            return;
        case QueryNode::Kind::Nothing:
            out += "(nothing)";
            return;
        case QueryNode::Kind::Match: {
            // The star stands for the default fields; the one after the closing quote marks a
            // prefix.
            out += n.field ? std::string(field_name(*n.field)) : std::string("*");
            out += ":\"";
            for (std::size_t i = 0; i < n.words.size(); ++i) {
                if (i) out += ' ';
                out += n.words[i];
            }
            out += '"';
            if (n.prefix) out += '*';
            return;
        }
        case QueryNode::Kind::And:
        case QueryNode::Kind::Or:
        case QueryNode::Kind::Not:
            out += n.kind == QueryNode::Kind::And ? "(and" : n.kind == QueryNode::Kind::Or ? "(or" : "(not";
            for (const auto& c : n.children) {
                out += ' ';
                describe(c, out);
            }
            out += ')';
            return;
    }
}

}  // namespace

bool is_raw_field(Field f) noexcept {
    return f == Field::PageId || f == Field::Folder || f == Field::Path || f == Field::HasSecrets;
}

std::string_view field_name(Field f) noexcept {
    return kFieldNames[static_cast<std::size_t>(f)];
}

// Exact and case-sensitive: "Title:foo" names no field and is read as a plain word.
std::optional<Field> field_by_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
        if (kFieldNames[i] == name) return static_cast<Field>(i);
    return std::nullopt;
}

std::expected<QueryNode, SearchError> parse_query(std::string_view text, ParseOptions options) {
    auto tokens = lex(text);
    NUVREL_CHECK(tokens);
    std::optional<std::size_t> prefix_token;
    if (options.prefix_last_word && !tokens->empty()) {
        Token& last = tokens->back();
        // Only a word that is the whole last word of the query: "foo-ba" yes, "-ba" or "(ba" no.
        bool whole_word = last.begin == 0;
        // Looks for a white space character that ends just where the word begins. In UTF-8 these
        // take one to three bytes, so up to three starts are tried: before a word at byte 6,
        // U+3000 is found at byte 3. A start inside a character does not decode as white space.
        for (std::size_t back = 1; !whole_word && back <= 3 && back <= last.begin; ++back) {
            std::size_t next = 0;
            if (space_at(text, last.begin - back, &next) && next == last.begin) whole_word = true;
        }
        // White space after the word does not finish it: in "foo ba " the last word is still a
        // prefix.
        bool at_end = trim_white_space(text.substr(last.end)).empty();
        if (whole_word && at_end) {
            if (last.kind == Token::Kind::And || last.kind == Token::Kind::Or || last.kind == Token::Kind::Not) {
                // "foo AND" while typing "Andrew": the operator is still a word in progress.
                last.kind = Token::Kind::Word;
            }
            // A field, quotes or a star show that the word was written on purpose, so it keeps the
            // meaning it was given.
            if (last.kind == Token::Kind::Word && !last.field && !last.quoted && !last.star)
                prefix_token = tokens->size() - 1;
        }
    }
    return Parser(std::move(*tokens), prefix_token).run();
}

std::string describe_query(const QueryNode& node) {
    std::string out;
    describe(node, out);
    return out;
}

}  // namespace nuvrel::search
