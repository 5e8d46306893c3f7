/*
 * Answers a search from the shared index. The query and the token's scope are settled first, then
 * the index is locked and searched, and the hits are filtered by the client's namespaces before
 * they are written as JSON.
 */
#include "api/routes/search.hpp"

#include <nlohmann/json.hpp>

#include "api/routes/page_guards.hpp"
#include "search/query.hpp"
#include "search/search_json.hpp"
#include "search/search_state.hpp"

namespace nuvrel::api {

Response api_search(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    std::string q;
    std::optional<std::string> scope;
    QueryReader query(in.req);
    query.required("q", q);
    query.optional("scope", scope);
    NUVREL_ROUTE_CHECK(query.finish());
    // Any other scope value searches everything.
    const bool secrets_only = scope && *scope == "secrets";
    if (who->scope == vault::ClientScope::Notes && secrets_only)
        return plain_text(403, "Notes token cannot search with scope=secrets");

    auto state = in.ctx.host->search_state();
    if (!state) return plain_text(503, "Search not initialized");
    auto guard = state->lock();
    // The guard lives until the return, so the index stays locked while hits are filtered.
    if (!guard) return plain_text(500, "Internal lock error");
    if (!guard->get()) return plain_text(503, "Search not initialized");
    auto hits = search::execute_search(
        *guard->get(), q, secrets_only ? search::SearchScope::secrets_only() : search::SearchScope::all(), 50);
    if (!hits) return plain_text(500, "Search failed: " + hits.error().to_string());

    // Filtering follows the limit: if 12 of 50 hits are refused, 38 are returned.
    std::vector<search::SearchResult> shown;
    shown.reserve(hits->size());
    for (auto& h : *hits)
        if (namespace_allowed(*who, h.path, h.folder)) shown.push_back(std::move(h));
    return json_reply(search::to_json(shown));
}

}  // namespace nuvrel::api
