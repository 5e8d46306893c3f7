#include "search/query.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/expected.hpp"
#include "search/analyser.hpp"
#include "search/query_parser.hpp"
#include "search/search_state.hpp"
#include "search/snippet.hpp"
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

// Xapian's MatchNothing and MatchAll, made as the library makes them: the program opens Xapian on
// first use, and the library's own static queries are data it cannot name before then.
Xapian::Query query_matching_nothing() {
    return Xapian::Query();
}
Xapian::Query query_matching_all() {
    return Xapian::Query(std::string());
}

class QueryBuilder {
public:
    explicit QueryBuilder(const Xapian::Database& db) : db_(db) {}

    // Throws TooManyTerms once the prefixes of the query expand beyond the bound.
    Xapian::Query build(const QueryNode& n) const {
        switch (n.kind) {
            case QueryNode::Kind::Empty:
            case QueryNode::Kind::Nothing:
                return query_matching_nothing();
            case QueryNode::Kind::Match:
                return match(n);
            case QueryNode::Kind::Not:
                return Xapian::Query(Xapian::Query::OP_AND_NOT, query_matching_all(), build(n.children.front()));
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
                                      ? query_matching_all()
                                      : Xapian::Query(Xapian::Query::OP_AND, required.begin(), required.end());
                if (excluded.empty()) return q;
                return Xapian::Query(Xapian::Query::OP_AND_NOT, q,
                                     Xapian::Query(Xapian::Query::OP_OR, excluded.begin(), excluded.end()));
            }
        }
        return query_matching_nothing();
    }

private:
    // The engine's synonym of the terms, or nothing when there are none.
    static Xapian::Query synonym(const std::vector<Xapian::Query>& terms) {
        if (terms.empty()) return query_matching_nothing();
        return Xapian::Query(Xapian::Query::OP_SYNONYM, terms.begin(), terms.end());
    }

    Xapian::Query match(const QueryNode& n) const {
        if (n.field && is_raw_field(*n.field)) {
            const std::string& v = n.words.front();
            if (n.prefix) {
                std::string pattern(field_prefix(*n.field));
                pattern += ':';
                pattern += v;
                return synonym(expand(pattern, kMaxExpandedTerms + 1));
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
            return synonym(expand(word_term(f, words.front()), kMaxPrefixTerms));
        }
        // A phrase matches only where every one of its words does.
        std::vector<Xapian::Query> parts;
        for (std::size_t i = 0; i + 1 < words.size(); ++i) parts.emplace_back(word_term(f, words[i]));
        if (prefix) {
            // The engine cannot put a wildcard inside a phrase: expand it here.
            auto alternatives = expand(word_term(f, words.back()), kMaxPrefixTerms);
            if (alternatives.empty()) return query_matching_nothing();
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

namespace query_search_detail {
namespace {

bool inside_folder(std::string_view folder, const SearchScope& scope) {
    const std::string& f = scope.folder;
    return folder == f || (folder.size() > f.size() && folder.starts_with(f) && folder[f.size()] == '/');
}

// How the engine is asked for a query's hits.
struct MatchWay {
    // Reopen the reader even when no commit came since the last search.
    bool reopen_always = false;
    // Rank by relevance, then by a key that is the same for every document (see SameKey).
    bool same_key_after_relevance = false;
};

// Relevance then one key for all orders hits as relevance alone does, equal weights by document,
// but the engine then drops a match that ties the lowest hit it keeps at once; by relevance alone
// it pushes each such match through its heap of best hits, and pages of one length tie often.
class SameKey : public Xapian::KeyMaker {
public:
    std::string operator()(const Xapian::Document&) const override { return {}; }
};

// The engine's ranked hits for the query, best first; none for an empty query or limit.
std::expected<Xapian::MSet, SearchError> match_query(SearchIndex::Impl& impl, std::string_view query,
                                                     const SearchScope& scope, std::size_t limit, MatchWay way) {
    const std::string_view trimmed = trim_white_space(query);
    if (trimmed.empty() || limit == 0) return Xapian::MSet{};
    if (query.size() > kMaxQueryBytes)
        return std::unexpected(SearchError::query_parse(
            fmt::format("query too long: {} bytes, at most {} are searched", query.size(), kMaxQueryBytes)));

    auto tree = parse_query(query, ParseOptions{.prefix_last_word = wants_prefix(trimmed)});
    NUVREL_CHECK(tree);

    constexpr std::size_t kMaxFetch = 0xffff'ffff / 5;  // the engine counts in 32 bits
    const std::size_t capped = std::min(limit, kMaxFetch);
    const std::size_t fetch = scope.kind == SearchScope::Kind::Folder ? capped * 5 : capped;
    try {
        // Commits made by other means (another process on the same vault) become visible here.
        if (way.reopen_always || impl.commits.changed()) {
            reload_reader(impl);
            impl.commits.caught_up();
        }
        return with_retry(impl.reader, [&] {
            Xapian::Query q = QueryBuilder(impl.reader).build(*tree);
            if (scope.kind == SearchScope::Kind::SecretsOnly)
                // Built from the tree, never by pasting the user's text into a larger query.
                q = Xapian::Query(Xapian::Query::OP_FILTER, q, Xapian::Query(raw_term(Field::HasSecrets, "true")));
            Xapian::Enquire enquire(impl.reader);
            enquire.set_query(q);
            // Never released to the engine, so it neither counts nor frees it.
            static SameKey same_key;
            if (way.same_key_after_relevance) enquire.set_sort_by_relevance_then_key(&same_key, false);
            return enquire.get_mset(0, static_cast<Xapian::doccount>(fetch));
        });
    } catch (const TooManyTerms&) {
        return std::unexpected(SearchError::query_parse(
            fmt::format("query too broad: its prefixes match more than {} words; use longer prefixes or fewer of them",
                        kMaxExpandedTerms)));
    } catch (const Xapian::Error& e) {
        return std::unexpected(SearchError::index("search failed: " + e.get_msg()));
    }
}

SearchError fetch_error(const Xapian::Error& e) {
    return SearchError::index("failed to retrieve doc: " + e.get_msg());
}

// One whole document per hit, in rank order.
std::expected<std::vector<SearchResult>, SearchError> collect_reference(const Xapian::MSet& hits,
                                                                        std::string_view query,
                                                                        const SearchScope& scope, std::size_t limit) {
    std::vector<SearchResult> results;
    for (auto it = hits.begin(); it != hits.end() && results.size() < limit; ++it) {
        std::array<std::string, 8> stored;
        try {
            stored = decode_stored_fields(it.get_document().get_value(kRecordValueSlot));
        } catch (const Xapian::Error& e) {
            return std::unexpected(fetch_error(e));
        }
        std::string& folder = stored[static_cast<std::size_t>(Field::Folder)];
        if (scope.kind == SearchScope::Kind::Folder && !inside_folder(folder, scope)) continue;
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

struct FetchedHit {
    Xapian::docid id = 0;
    double weight = 0;
    std::string record;                      // from the record file, or else the engine's
    std::array<std::string_view, 8> fields;  // into record
};

std::string_view field_of(const FetchedHit& h, Field f) {
    return h.fields[static_cast<std::size_t>(f)];
}

// Positions into `hits`, in ascending document order: a value stream is read front to back.
std::vector<std::size_t> in_document_order(const std::vector<FetchedHit>& hits, std::vector<std::size_t> at) {
    std::sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return hits[a].id < hits[b].id; });
    return at;
}

// The same hits as collect_reference: the kept hits' records read from the record file, or where it
// does not serve them, in document order through one value stream; the snippet anchor found once.
// A folder's hits are picked in rank order from their records (from the file, or without the body
// from the document data), up to the limit.
std::expected<std::vector<SearchResult>, SearchError> collect_fast(SearchIndex::Impl& impl, const Xapian::MSet& hits,
                                                                   std::string_view query, const SearchScope& scope,
                                                                   std::size_t limit) {
    Xapian::Database& db = impl.reader;
    std::vector<FetchedHit> fetched(hits.size());
    std::size_t n = 0;
    for (auto it = hits.begin(); it != hits.end(); ++it, ++n) {
        fetched[n].id = *it;
        fetched[n].weight = it.get_weight();
    }
    std::vector<std::size_t> kept;
    std::vector<std::size_t> unread;  // kept hits the file did not give a record
    try {
        const RecordFile* file = impl.records.for_reader(impl.folder, db);
        auto from_file = [&](FetchedHit& h) {
            if (!file || !file->read(h.id, h.record)) return false;
            h.fields = stored_field_views(h.record);
            return true;
        };
        if (scope.kind == SearchScope::Kind::Folder) {
            std::string small;
            for (std::size_t i = 0; i < n && kept.size() < limit; ++i) {
                const bool read = from_file(fetched[i]);
                std::string_view folder;
                if (read) {
                    folder = field_of(fetched[i], Field::Folder);
                } else {
                    small = db.get_document(fetched[i].id, Xapian::DOC_ASSUME_VALID).get_data();
                    folder = stored_field_views(small)[static_cast<std::size_t>(Field::Folder)];
                }
                if (!inside_folder(folder, scope)) continue;
                kept.push_back(i);
                if (!read) unread.push_back(i);
            }
        } else {
            for (std::size_t i = 0; i < n && kept.size() < limit; ++i) {
                kept.push_back(i);
                if (!from_file(fetched[i])) unread.push_back(i);
            }
        }
        if (!unread.empty()) {
            Xapian::ValueIterator record = db.valuestream_begin(kRecordValueSlot);
            const Xapian::ValueIterator no_record = db.valuestream_end(kRecordValueSlot);
            for (std::size_t i : in_document_order(fetched, std::move(unread))) {
                FetchedHit& h = fetched[i];
                if (record != no_record) record.skip_to(h.id);
                h.record.clear();
                if (record != no_record && record.get_docid() == h.id) h.record = *record;
                h.fields = stored_field_views(h.record);
            }
        }
    } catch (const Xapian::Error& e) {
        return std::unexpected(fetch_error(e));
    }
    query_snippet_detail::SnippetCutter snippets(query);
    std::vector<SearchResult> results;
    results.reserve(kept.size());
    for (std::size_t i : kept) {
        const FetchedHit& h = fetched[i];
        SearchResult& r = results.emplace_back();
        r.page_id = field_of(h, Field::PageId);
        r.title = field_of(h, Field::Title);
        r.snippet = snippets.cut(field_of(h, Field::Content));
        r.folder = field_of(h, Field::Folder);
        r.path = field_of(h, Field::Path);
        r.score = static_cast<float>(h.weight);
    }
    return results;
}

}  // namespace
}  // namespace query_search_detail

std::expected<std::vector<SearchResult>, SearchError> execute_search(SearchIndex& index, std::string_view query,
                                                                     const SearchScope& scope, std::size_t limit) {
    auto hits = query_search_detail::match_query(index.impl(), query, scope, limit,
                                                 {.reopen_always = false, .same_key_after_relevance = true});
    NUVREL_CHECK(hits);
    return query_search_detail::collect_fast(index.impl(), *hits, query, scope, limit);
}

std::expected<std::vector<SearchResult>, SearchError> execute_search_reference(SearchIndex& index,
                                                                               std::string_view query,
                                                                               const SearchScope& scope,
                                                                               std::size_t limit) {
    auto hits = query_search_detail::match_query(index.impl(), query, scope, limit,
                                                 {.reopen_always = true, .same_key_after_relevance = false});
    NUVREL_CHECK(hits);
    return query_search_detail::collect_reference(*hits, query, scope, limit);
}

std::expected<std::vector<SearchResult>, SearchError> search_pages(SearchState& state, std::string_view query,
                                                                   const SearchScope& scope, bool include_ai_memory,
                                                                   std::uint64_t limit) {
    const std::size_t wanted = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, kMaxCommandLimit));
    auto guard = state.lock();
    NUVREL_CHECK(guard);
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
