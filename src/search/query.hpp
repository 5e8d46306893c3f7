#pragma once
// Searching the open index: the one search operation of the program and its results.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "search/engine.hpp"
#include "search/search_error.hpp"

namespace nuvrel::search {

class SearchState;

// What part of the vault a search covers.
struct SearchScope {
    enum class Kind : std::uint8_t { All, Folder, SecretsOnly };
    Kind kind = Kind::All;
    std::string folder;  // Folder: pages in this folder or below it

    static SearchScope all() { return {}; }
    static SearchScope in_folder(std::string name) { return {Kind::Folder, std::move(name)}; }
    static SearchScope secrets_only() { return {Kind::SecretsOnly, {}}; }
    friend bool operator==(const SearchScope&, const SearchScope&) = default;
};

struct SearchResult {
    std::string page_id;
    std::string title;
    std::string snippet;
    std::string folder;
    std::string path;
    float score = 0;
    friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// At most `limit` hits, best first. The caller holds the SearchState lock.
std::expected<std::vector<SearchResult>, SearchError> execute_search(SearchIndex& index, std::string_view query,
                                                                     const SearchScope& scope, std::size_t limit);
// The same through a reopen of the reader on every search and one whole document read per hit
// in rank order: what execute_search is tested against.
std::expected<std::vector<SearchResult>, SearchError> execute_search_reference(SearchIndex& index,
                                                                               std::string_view query,
                                                                               const SearchScope& scope,
                                                                               std::size_t limit);

// The desktop command: limit clamped to 1..500; without agent memory, pages under
// "ai/memory/" are left out of the hits.
std::expected<std::vector<SearchResult>, SearchError> search_pages(SearchState& state, std::string_view query,
                                                                   const SearchScope& scope, bool include_ai_memory,
                                                                   std::uint64_t limit);

// About 200 bytes of the content around the first occurrence of the query's first word,
// cut at white space, with "..." where text was left out.
std::string make_snippet(std::string_view content, std::string_view query);
// The same through full Unicode lower-casing of the content: what the ASCII path of
// make_snippet is tested against.
std::string make_snippet_reference(std::string_view content, std::string_view query);

}  // namespace nuvrel::search
