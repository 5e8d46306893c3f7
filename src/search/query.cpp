#include "search/query.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "search/analyser.hpp"
#include "search/query_parser.hpp"
#include "search/search_state.hpp"
#include "search/xapian_index.hpp"

namespace nuvrel::search {
namespace {

// The prefix of a word being typed expands to the first terms of the index that begin with it.
constexpr Xapian::termcount kMaxPrefixTerms = 50;
// What one query may cost: its length, and the terms all its prefixes expand to together.
// Far beyond what anyone types, and small enough to answer at once on a large vault.
constexpr std::size_t kMaxQueryBytes = 4096;
constexpr std::size_t kMaxExpandedTerms = 2000;

struct TooManyTerms {};
constexpr std::uint64_t kMaxCommandLimit = 500;
constexpr std::string_view kAgentMemoryPrefix = "ai/memory/";

constexpr std::array<Field, 4> kDefaultFields = {Field::Title, Field::Tags, Field::SecretLabels, Field::Content};

double field_boost(Field f) {
    switch (f) {
        case Field::Title:
            return 3.0;
        case Field::Tags:
        case Field::SecretLabels:
            return 2.0;
        default:
            return 1.0;
    }
}

class QueryBuilder {
public:
    explicit QueryBuilder(const Xapian::Database& db) : db_(db) {}

    // Throws TooManyTerms once the prefixes of the query expand beyond the bound.
    Xapian::Query build(const QueryNode& n) const {
        switch (n.kind) {
            case QueryNode::Kind::Empty:
            case QueryNode::Kind::Nothing:
                return Xapian::Query::MatchNothing;
            case QueryNode::Kind::Match:
                return match(n);
            case QueryNode::Kind::Not:
                return Xapian::Query(Xapian::Query::OP_AND_NOT, Xapian::Query::MatchAll, build(n.children.front()));
            case QueryNode::Kind::Or: {
                std::vector<Xapian::Query> parts;
                for (const auto& c : n.children) parts.push_back(build(c));
                return Xapian::Query(Xapian::Query::OP_OR, parts.begin(), parts.end());
            }
            case QueryNode::Kind::And: {
                std::vector<Xapian::Query> required;
                std::vector<Xapian::Query> excluded;
                for (const auto& c : n.children) {
                    if (c.kind == QueryNode::Kind::Not)
                        excluded.push_back(build(c.children.front()));
                    else
                        required.push_back(build(c));
                }
                Xapian::Query q = required.empty()
                                      ? Xapian::Query::MatchAll
                                      : Xapian::Query(Xapian::Query::OP_AND, required.begin(), required.end());
                if (excluded.empty()) return q;
                return Xapian::Query(Xapian::Query::OP_AND_NOT, q,
                                     Xapian::Query(Xapian::Query::OP_OR, excluded.begin(), excluded.end()));
            }
        }
        return Xapian::Query::MatchNothing;
    }

private:
    Xapian::Query match(const QueryNode& n) const {
        if (n.field && is_raw_field(*n.field)) {
            const std::string& v = n.words.front();
            if (n.prefix) {
                std::string pattern(field_prefix(*n.field));
                pattern += ':';
                pattern += v;
                auto terms = expand(pattern, kMaxExpandedTerms + 1);
                if (terms.empty()) return Xapian::Query::MatchNothing;
                return Xapian::Query(Xapian::Query::OP_SYNONYM, terms.begin(), terms.end());
            }
            return Xapian::Query(raw_term(*n.field, v));
        }
        if (n.field) return in_field(*n.field, n);
        std::vector<Xapian::Query> parts;
        for (Field f : kDefaultFields) parts.push_back(in_field(f, n));
        return Xapian::Query(Xapian::Query::OP_OR, parts.begin(), parts.end());
    }

    Xapian::Query in_field(Field f, const QueryNode& n) const {
        Xapian::Query q = words_in_field(f, n.words, n.prefix);
        double boost = field_boost(f);
        if (boost == 1.0) return q;
        return Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, q, boost);
    }

    Xapian::Query words_in_field(Field f, const std::vector<std::string>& words, bool prefix) const {
        if (words.size() == 1) {
            if (!prefix) return Xapian::Query(word_term(f, words.front()));
            // The engine's wildcard, with its first terms only, expanded here to count them.
            auto terms = expand(word_term(f, words.front()), kMaxPrefixTerms);
            if (terms.empty()) return Xapian::Query::MatchNothing;
            return Xapian::Query(Xapian::Query::OP_SYNONYM, terms.begin(), terms.end());
        }
        std::vector<Xapian::Query> parts;
        for (std::size_t i = 0; i + 1 < words.size(); ++i) parts.emplace_back(word_term(f, words[i]));
        if (prefix) {
            // The engine cannot put a wildcard inside a phrase: expand it here.
            auto alternatives = expand(word_term(f, words.back()), kMaxPrefixTerms);
            if (alternatives.empty()) return Xapian::Query::MatchNothing;
            parts.emplace_back(Xapian::Query::OP_OR, alternatives.begin(), alternatives.end());
        } else {
            parts.emplace_back(word_term(f, words.back()));
        }
        return Xapian::Query(Xapian::Query::OP_PHRASE, parts.begin(), parts.end(),
                             static_cast<Xapian::termcount>(parts.size()));
    }

    // The first `limit` terms of the index beginning with `stem`, counted against the bound.
    std::vector<Xapian::Query> expand(const std::string& stem, std::size_t limit) const {
        std::vector<Xapian::Query> terms;
        for (auto it = db_.allterms_begin(stem); it != db_.allterms_end(stem) && terms.size() < limit; ++it) {
            if (++expanded_ > kMaxExpandedTerms) throw TooManyTerms{};
            terms.emplace_back(*it);
        }
        return terms;
    }

    const Xapian::Database& db_;
    mutable std::size_t expanded_ = 0;
};

// Whether the word at the end of the query is taken as a word still being typed.
bool wants_prefix(std::string_view trimmed) {
    if (trimmed.empty() || trimmed.back() == '*') return false;
    if (trimmed.front() == '"' && trimmed.back() == '"') return false;
    const auto* s = reinterpret_cast<const uint8_t*>(trimmed.data());
    int32_t i = static_cast<int32_t>(trimmed.size());
    std::size_t last_start = 0;
    while (i > 0) {
        int32_t before = i;
        UChar32 c;
        U8_PREV(s, 0, i, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            last_start = static_cast<std::size_t>(before);
            break;
        }
    }
    std::string_view last = trimmed.substr(last_start);
    return last.find(':') == std::string_view::npos && last.size() >= 2;
}

bool is_space_at(std::string_view s, std::size_t i, std::size_t* len) {
    int32_t at = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
    *len = static_cast<std::size_t>(at) - i;
    return c >= 0 && u_isUWhiteSpace(c);
}

bool is_boundary(std::string_view s, std::size_t i) {
    return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        is_space_at(s, i, &len);
        i += std::max<std::size_t>(len, 1);
        ++n;
    }
    return n;
}

// Byte offset of the n-th character, or 0 when there are fewer.
std::size_t offset_of_char(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (i >= s.size()) return 0;
        std::size_t len = 0;
        is_space_at(s, i, &len);
        i += std::max<std::size_t>(len, 1);
    }
    return i <= s.size() ? i : 0;
}

std::string_view first_word(std::string_view s) {
    std::size_t i = 0;
    std::size_t len = 0;
    while (i < s.size() && is_space_at(s, i, &len)) i += len;
    std::size_t b = i;
    while (i < s.size()) {
        if (is_space_at(s, i, &len)) break;
        i += std::max<std::size_t>(len, 1);
    }
    return s.substr(b, i - b);
}

template <class Fn>
auto with_retry(Xapian::Database& db, Fn&& fn) {
    try {
        return fn();
    } catch (const Xapian::DatabaseModifiedError&) {
        // Another commit overtook this snapshot: read again from the newest one.
        db.reopen();
        return fn();
    }
}

}  // namespace

namespace query_snippet_detail {
namespace {

bool snippet_all_ascii(std::string_view s) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

char snippet_ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// White_Space among the ASCII characters.
bool snippet_ascii_space(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// make_snippet for a content of ASCII only: one byte per character, lower-casing that keeps
// every length, and no copy of the content.
std::string ascii_snippet(std::string_view content, std::string_view query) {
    const std::string lq = lowercase_text(query);
    std::string_view anchor = first_word(lq);
    while (!anchor.empty() && anchor.back() == '*') anchor.remove_suffix(1);
    std::size_t offset = 0;
    if (!anchor.empty()) {
        const auto at = std::search(content.begin(), content.end(), anchor.begin(), anchor.end(),
                                    [](char c, char a) { return snippet_ascii_lower(c) == a; });
        if (at != content.end()) offset = static_cast<std::size_t>(at - content.begin());
    }
    const std::size_t len = content.size();
    std::size_t start = offset >= 50 ? offset - 50 : 0;
    std::size_t end = std::min(start + 200, len);
    if (start > 0) {
        for (std::size_t i = start; i > 0;) {
            if (snippet_ascii_space(content[--i])) {
                start = i + 1;
                break;
            }
        }
    }
    if (end < len) {
        for (std::size_t i = end; i < len; ++i) {
            if (snippet_ascii_space(content[i])) {
                end = i;
                break;
            }
        }
    }
    std::string out;
    if (start > 0) out += "...";
    out += trim_white_space(content.substr(start, end - start));
    if (end < len) out += "...";
    return out;
}

}  // namespace
}  // namespace query_snippet_detail

std::string make_snippet(std::string_view content, std::string_view query) {
    if (content.empty()) return {};
    if (query_snippet_detail::snippet_all_ascii(content)) return query_snippet_detail::ascii_snippet(content, query);
    return make_snippet_reference(content, query);
}

std::string make_snippet_reference(std::string_view content, std::string_view query) {
    if (content.empty()) return {};
    const std::string lc = lowercase_text(content);
    const std::string lq = lowercase_text(query);
    std::string_view anchor = first_word(lq);
    while (!anchor.empty() && anchor.back() == '*') anchor.remove_suffix(1);

    std::size_t offset = 0;
    if (!anchor.empty()) {
        if (auto at = lc.find(anchor); at != std::string::npos)
            offset = offset_of_char(content, count_chars(std::string_view(lc).substr(0, at)));
    }
    const std::size_t len = content.size();
    std::size_t start = offset >= 50 ? std::min(offset - 50, len) : 0;
    if (offset >= 51)
        while (start > 0 && !is_boundary(content, start)) --start;
    std::size_t end = std::min(start + 200, len);
    while (end < len && !is_boundary(content, end)) ++end;

    if (start > 0) {
        // Back to just after the nearest white space before the start, if there is one.
        for (std::size_t i = start; i > 0;) {
            --i;
            while (i > 0 && !is_boundary(content, i)) --i;
            std::size_t wl = 0;
            if (is_space_at(content, i, &wl)) {
                start = i + wl;
                break;
            }
        }
    }
    if (end < len) {
        for (std::size_t i = end; i < len;) {
            std::size_t wl = 0;
            if (is_space_at(content, i, &wl)) {
                end = i;
                break;
            }
            i += std::max<std::size_t>(wl, 1);
        }
    }
    std::string out;
    if (start > 0) out += "...";
    out += trim_white_space(content.substr(start, end - start));
    if (end < len) out += "...";
    return out;
}

std::expected<std::vector<SearchResult>, SearchError> execute_search(SearchIndex& index, std::string_view query,
                                                                     const SearchScope& scope, std::size_t limit) {
    std::vector<SearchResult> results;
    const std::string_view trimmed = trim_white_space(query);
    if (trimmed.empty() || limit == 0) return results;
    if (query.size() > kMaxQueryBytes)
        return std::unexpected(SearchError::query_parse(
            fmt::format("query too long: {} bytes, at most {} are searched", query.size(), kMaxQueryBytes)));

    auto tree = parse_query(query, ParseOptions{.prefix_last_word = wants_prefix(trimmed)});
    if (!tree) return std::unexpected(tree.error());

    auto& impl = index.impl();
    constexpr std::size_t kMaxFetch = 0xffff'ffff / 5;  // the engine counts in 32 bits
    const std::size_t capped = std::min(limit, kMaxFetch);
    const std::size_t fetch = scope.kind == SearchScope::Kind::Folder ? capped * 5 : capped;
    Xapian::MSet hits;
    try {
        // Commits made by other means (another process on the same vault) become visible here.
        impl.reader.reopen();
        hits = with_retry(impl.reader, [&] {
            Xapian::Query q = QueryBuilder(impl.reader).build(*tree);
            if (scope.kind == SearchScope::Kind::SecretsOnly)
                // Built from the tree, never by pasting the user's text into a larger query.
                q = Xapian::Query(Xapian::Query::OP_FILTER, q, Xapian::Query(raw_term(Field::HasSecrets, "true")));
            Xapian::Enquire enquire(impl.reader);
            enquire.set_query(q);
            return enquire.get_mset(0, static_cast<Xapian::doccount>(fetch));
        });
    } catch (const TooManyTerms&) {
        return std::unexpected(SearchError::query_parse(
            fmt::format("query too broad: its prefixes match more than {} words; use longer prefixes or fewer of them",
                        kMaxExpandedTerms)));
    } catch (const Xapian::Error& e) {
        return std::unexpected(SearchError::index("search failed: " + e.get_msg()));
    }

    for (auto it = hits.begin(); it != hits.end() && results.size() < limit; ++it) {
        std::array<std::string, 8> stored;
        Xapian::Document doc;
        try {
            doc = it.get_document();
            stored = decode_stored_fields(doc.get_data());
        } catch (const Xapian::Error& e) {
            return std::unexpected(SearchError::index("failed to retrieve doc: " + e.get_msg()));
        }
        std::string& folder = stored[static_cast<std::size_t>(Field::Folder)];
        if (scope.kind == SearchScope::Kind::Folder) {
            const std::string& f = scope.folder;
            bool inside = folder == f || (folder.size() > f.size() && folder.starts_with(f) && folder[f.size()] == '/');
            if (!inside) continue;
        }
        try {
            stored[static_cast<std::size_t>(Field::Content)] = doc.get_value(kContentValueSlot);
        } catch (const Xapian::Error& e) {
            return std::unexpected(SearchError::index("failed to retrieve doc: " + e.get_msg()));
        }
        SearchResult r;
        r.page_id = std::move(stored[static_cast<std::size_t>(Field::PageId)]);
        r.title = std::move(stored[static_cast<std::size_t>(Field::Title)]);
        r.snippet = make_snippet(stored[static_cast<std::size_t>(Field::Content)], query);
        r.folder = std::move(folder);
        r.path = std::move(stored[static_cast<std::size_t>(Field::Path)]);
        r.score = static_cast<float>(it.get_weight());
        results.push_back(std::move(r));
    }
    return results;
}

std::expected<std::vector<SearchResult>, SearchError> search_pages(SearchState& state, std::string_view query,
                                                                   const SearchScope& scope, bool include_ai_memory,
                                                                   std::uint64_t limit) {
    const std::size_t wanted = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, kMaxCommandLimit));
    auto guard = state.lock();
    if (!guard) return std::unexpected(guard.error());
    auto& index = guard->get();
    if (!index) return std::unexpected(SearchError::vault_not_open());
    if (include_ai_memory) return execute_search(*index, query, scope, wanted);

    auto hits = execute_search(*index, query, scope, wanted * 2);
    if (!hits) return hits;
    std::vector<SearchResult> kept;
    for (auto& h : *hits) {
        if (h.path.starts_with(kAgentMemoryPrefix)) continue;
        kept.push_back(std::move(h));
        if (kept.size() == wanted) break;
    }
    return kept;
}

}  // namespace nuvrel::search
