#pragma once
// Searching agent memory: the full-text hits inside the namespace folders, each with the page's
// memory metadata and read statistics, optionally put in a new order by the similarity of
// embeddings from the user's Ollama server. A search writes nothing.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace nuvrel::search {
class SearchState;
}

namespace nuvrel::memory {

struct MemorySearchHit {
    std::string page_id;
    std::string title;
    std::string ns;
    std::string path;
    std::string snippet;
    float score = 0;
    std::optional<std::string> kind;
    bool stale = false;
    std::optional<base::UtcDateTime> verified_on;
    std::optional<std::string> written_by_name;
    bool reviewed = true;
    std::uint64_t read_count = 0;
    std::optional<base::UtcDateTime> last_read;
};

// A refusal of the search route: status and plain-text body.
struct MemorySearchFailure {
    int status = 500;
    std::string message;
};

// The `namespaces` text cut at commas, each name trimmed, empty ones dropped, duplicates kept.
std::vector<std::string> requested_namespaces(std::string_view text);

// What is searched: for a restricted client the requested names it may use (all of its own
// when none are asked for), refused with 403 when nothing is left; otherwise the request as is.
// Empty means every namespace.
std::expected<std::vector<std::string>, MemorySearchFailure> effective_namespaces(
    const std::vector<std::string>& requested, const std::vector<std::string>& client_namespaces,
    std::string_view client_name);

// 20 when absent, at least 1, at most 100.
std::size_t effective_search_limit(std::optional<std::uint64_t> limit);

// The full-text search under "ai/memory" for four times the limit, walked into at most `limit`
// hit records of the allowed namespaces. Holds the search state's lock for the walk.
std::expected<std::vector<MemorySearchHit>, MemorySearchFailure> collect_memory_hits(
    const std::filesystem::path& vault, search::SearchState* state, std::string_view query,
    const std::vector<std::string>& namespaces, std::size_t limit, base::UtcDateTime now);

// The model setting trimmed; none without settings.
std::optional<std::string> rerank_model_from_config(const std::optional<std::string>& model_setting);

// Hit indices, most similar first; equal similarities keep their order. Vector 0 is the query's.
std::vector<std::size_t> cosine_similarity(std::span<const float> query, std::span<const std::vector<float>> hits);

struct RankedHits {
    std::string ranking;  // "fulltext" or "ollama:{model}"
    std::vector<MemorySearchHit> hits;
};

// Re-ranks through the server at `ollama_url` when a model is given and it answers; any failure
// keeps the full-text order (failures of the embedding call are logged as warnings).
RankedHits rerank_memory_hits(std::vector<MemorySearchHit> hits, std::string_view query, std::string_view model,
                              std::string_view ollama_url);

// {"ranking", "namespaces", "hits"}.
std::string memory_search_reply_json(const RankedHits& ranked, const std::vector<std::string>& namespaces);

}  // namespace nuvrel::memory
