#pragma once
// JSON forms of search results and scopes, for the desktop commands and the local API.
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "search/query.hpp"

namespace nuvrel::search {

// The shortest text that reads back as the same 32-bit float, as a JSON number; null when
// not finite.
nlohmann::ordered_json score_to_json(float score);
// {"page_id","title","snippet","folder","path","score"} in this order.
nlohmann::ordered_json to_json(const SearchResult& r);
nlohmann::ordered_json to_json(const std::vector<SearchResult>& results);
// "all" | {"folder": "<name>"} | "secrets_only"
nlohmann::ordered_json to_json(const SearchScope& s);

// Reads the scope; the error text is the converter's message for the dispatcher.
std::expected<SearchScope, std::string> scope_from_json(const nlohmann::json& j);

}  // namespace nuvrel::search
