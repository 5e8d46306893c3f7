#include "search/query.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include "base/expected.hpp"
#include "search/analyser.hpp"
#include "search/phrase.hpp"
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

// The engine's query for a parse tree, and the tree's own test of one document. A phrase goes to
// the engine as its words (where it excludes, as nothing), so that the engine finds every page the
// tree can match and weighs it as the engine's phrase would; the test then keeps the pages whose
// stored fields hold the phrases (`needs_test`).
class QueryBuilder {
public:
    explicit QueryBuilder(const Xapian::Database& db) : db_(db) {}

    // Throws TooManyTerms once the prefixes of the query expand beyond the bound.
    Xapian::Query build(const QueryNode& n, bool excluding = false) const {
        switch (n.kind) {
            case QueryNode::Kind::Empty:
            case QueryNode::Kind::Nothing:
                return query_matching_nothing();
            case QueryNode::Kind::Match:
                return match(n, excluding);
            case QueryNode::Kind::Not:
                return Xapian::Query(Xapian::Query::OP_AND_NOT, query_matching_all(),
                                     build(n.children.front(), !excluding));
            case QueryNode::Kind::Or: {
                std::vector<Xapian::Query> parts;
                for (const auto& c : n.children) parts.push_back(build(c, excluding));
                return Xapian::Query(Xapian::Query::OP_OR, parts.begin(), parts.end());
            }
            case QueryNode::Kind::And: {
                std::vector<Xapian::Query> required;
                std::vector<Xapian::Query> excluded;
                for (const auto& c : n.children) {
                    if (c.kind == QueryNode::Kind::Not)
                        excluded.push_back(build(c.children.front(), !excluding));
                    else
                        required.push_back(build(c, excluding));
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

    bool needs_test() const { return !phrases_.empty(); }

    // Whether the document matches the tree, phrases included: `has` tells whether the document
    // holds a term, `field` gives its stored field.
    template <class Has, class FieldText>
    bool holds(const QueryNode& n, const Has& has, const FieldText& field) const {
        switch (n.kind) {
            case QueryNode::Kind::Empty:
            case QueryNode::Kind::Nothing:
                return false;
            case QueryNode::Kind::Match: {
                auto any_of = [&](const std::vector<std::string>& ts) {
                    return std::any_of(ts.begin(), ts.end(), has);
                };
                if (n.field && is_raw_field(*n.field)) {
                    if (!n.prefix) return has(raw_term(*n.field, n.words.front()));
                    return any_of(expanded(std::string(field_prefix(*n.field)) + ':' + n.words.front()));
                }
                auto in_field = [&](Field f) {
                    if (n.words.size() == 1)
                        return n.prefix ? any_of(expanded(word_term(f, n.words.front())))
                                        : has(word_term(f, n.words.front()));
                    return text_holds_phrase(field(f), phrases_.at({&n, f}));
                };
                if (n.field) return in_field(*n.field);
                return std::any_of(kDefaultFields.begin(), kDefaultFields.end(), in_field);
            }
            case QueryNode::Kind::Not:
                return !holds(n.children.front(), has, field);
            case QueryNode::Kind::Or:
                return std::any_of(n.children.begin(), n.children.end(),
                                   [&](const QueryNode& c) { return holds(c, has, field); });
            case QueryNode::Kind::And:
                return std::all_of(n.children.begin(), n.children.end(),
                                   [&](const QueryNode& c) { return holds(c, has, field); });
        }
        return false;
    }

private:
    // The engine's synonym of the terms, or nothing when there are none.
    static Xapian::Query synonym(const std::vector<std::string>& terms) {
        if (terms.empty()) return query_matching_nothing();
        std::vector<Xapian::Query> parts(terms.begin(), terms.end());
        return Xapian::Query(Xapian::Query::OP_SYNONYM, parts.begin(), parts.end());
    }

    Xapian::Query match(const QueryNode& n, bool excluding) const {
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
        if (n.field) return in_field(*n.field, n, excluding);
        std::vector<Xapian::Query> parts;
        for (Field f : kDefaultFields) parts.push_back(in_field(f, n, excluding));
        return Xapian::Query(Xapian::Query::OP_OR, parts.begin(), parts.end());
    }

    Xapian::Query in_field(Field f, const QueryNode& n, bool excluding) const {
        Xapian::Query q = words_in_field(f, n, excluding);
        double boost = field_boost(f);
        if (boost == 1.0) return q;
        return Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, q, boost);
    }

    Xapian::Query words_in_field(Field f, const QueryNode& n, bool excluding) const {
        const auto& words = n.words;
        if (words.size() == 1) {
            if (!n.prefix) return Xapian::Query(word_term(f, words.front()));
            // The engine's wildcard, with its first terms only, expanded here to count them.
            return synonym(expand(word_term(f, words.front()), kMaxPrefixTerms));
        }
        // A phrase: its words, each of them needed (the last one being typed: any of its terms),
        // and the same words for the test, kept for every page it looks at.
        std::vector<std::vector<std::string>> words_at;
        std::vector<Xapian::Query> parts;
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            words_at.push_back({words[i]});
            parts.emplace_back(word_term(f, words[i]));
        }
        if (n.prefix) {
            const auto& alternatives = expand(word_term(f, words.back()), kMaxPrefixTerms);
            const std::size_t cut = field_prefix(f).size();
            std::vector<std::string> last;
            for (const auto& t : alternatives) last.push_back(t.substr(cut));
            words_at.push_back(std::move(last));
            std::vector<Xapian::Query> any(alternatives.begin(), alternatives.end());
            parts.emplace_back(Xapian::Query::OP_OR, any.begin(), any.end());
        } else {
            words_at.push_back({words.back()});
            parts.emplace_back(word_term(f, words.back()));
        }
        const bool none = words_at.back().empty();
        phrases_.insert_or_assign(std::pair{&n, f}, std::move(words_at));
        if (excluding || none) return query_matching_nothing();
        return Xapian::Query(Xapian::Query::OP_AND, parts.begin(), parts.end());
    }

    // The first `limit` terms of the index beginning with `stem`, counted against the bound; kept
    // for the test, which takes the same ones.
    const std::vector<std::string>& expand(const std::string& stem, std::size_t limit) const {
        auto [at, fresh] = expansions_.try_emplace(stem);
        if (!fresh) {
            // Each use counts, as each would have been expanded on its own.
            expanded_ += at->second.size();
            if (expanded_ > kMaxExpandedTerms) throw TooManyTerms{};
            return at->second;
        }
        for (auto it = db_.allterms_begin(stem); it != db_.allterms_end(stem) && at->second.size() < limit; ++it) {
            if (++expanded_ > kMaxExpandedTerms) throw TooManyTerms{};
            at->second.push_back(*it);
        }
        return at->second;
    }

    const std::vector<std::string>& expanded(const std::string& stem) const {
        static const std::vector<std::string> none;
        const auto at = expansions_.find(stem);
        return at == expansions_.end() ? none : at->second;
    }

    const Xapian::Database& db_;
    mutable std::size_t expanded_ = 0;
    mutable std::map<std::string, std::vector<std::string>> expansions_;
    // Each phrase's words in each field it is looked for in, as the stored field holds them.
    mutable std::map<std::pair<const QueryNode*, Field>, std::vector<std::vector<std::string>>> phrases_;
};

// The tree's test of each page the engine would keep: the engine asks only for pages whose weight
// still makes the hits, so a phrase of common words cuts few fields.
class TreeTest : public Xapian::MatchDecider {
public:
    TreeTest(const QueryBuilder& builder, const QueryNode& tree) : builder_(builder), tree_(tree) {}

    bool operator()(const Xapian::Document& doc) const override {
        // Each read only when the tree asks for it.
        std::optional<std::vector<std::string>> terms;
        auto has = [&](const std::string& t) {
            if (!terms) {
                terms.emplace();
                for (auto it = doc.termlist_begin(); it != doc.termlist_end(); ++it) terms->push_back(*it);
            }
            return std::binary_search(terms->begin(), terms->end(), t);
        };
        std::optional<std::string> record;
        auto field = [&](Field f) {
            if (!record) record = doc.get_value(kRecordValueSlot);
            return stored_field_views(*record)[static_cast<std::size_t>(f)];
        };
        return builder_.holds(tree_, has, field);
    }

private:
    const QueryBuilder& builder_;
    const QueryNode& tree_;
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
            const QueryBuilder builder(impl.reader);
            Xapian::Query q = builder.build(*tree);
            if (scope.kind == SearchScope::Kind::SecretsOnly)
                // Built from the tree, never by pasting the user's text into a larger query.
                q = Xapian::Query(Xapian::Query::OP_FILTER, q, Xapian::Query(raw_term(Field::HasSecrets, "true")));
            Xapian::Enquire enquire(impl.reader);
            enquire.set_query(q);
            // Never released to the engine, so it neither counts nor frees it.
            static SameKey same_key;
            if (way.same_key_after_relevance) enquire.set_sort_by_relevance_then_key(&same_key, false);
            const TreeTest test(builder, *tree);
            return enquire.get_mset(0, static_cast<Xapian::doccount>(fetch), 0, nullptr,
                                    builder.needs_test() ? &test : nullptr);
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
    std::string record;                      // when the record file did not give it
    std::array<std::string_view, 8> fields;  // into record, or into the record file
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
            const auto record = file ? file->read(h.id) : std::nullopt;
            if (record) h.fields = stored_field_views(*record);
            return record.has_value();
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
