/*
 * Converts search results to JSON, and search scopes both to and from it. A result list is built
 * hit by hit, each score passing through the float conversion. A scope is a bare string, or a
 * one-key object when it carries a folder name; bad scope input comes back as an error string.
 * Writing and parsing must keep the same spellings.
 */
#include "search/search_json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace nuvrel::search {

nlohmann::ordered_json score_to_json(float score) {
    // JSON has no NaN or infinity, so those become null.
    if (!std::isfinite(score)) return nullptr;
    // Widening the float directly would expose its rounding: 0.1f would print as
    // 0.10000000149011612. The shortest text that reads back as the same float is "0.1", and
    // parsing that gives the double that prints as 0.1.
    std::string shortest = fmt::format("{}", score);
    return std::strtod(shortest.c_str(), nullptr);
}

nlohmann::ordered_json to_json(const SearchResult& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["page_id"] = r.page_id;
    j["title"] = r.title;
    j["snippet"] = r.snippet;
    j["folder"] = r.folder;
    j["path"] = r.path;
    j["score"] = score_to_json(r.score);
    return j;
}

nlohmann::ordered_json to_json(const std::vector<SearchResult>& results) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& r : results) j.push_back(to_json(r));
    return j;
}

nlohmann::ordered_json to_json(const SearchScope& s) {
    switch (s.kind) {
        case SearchScope::Kind::Folder: {
            nlohmann::ordered_json j = nlohmann::ordered_json::object();
            j["folder"] = s.folder;
            return j;
        }
        case SearchScope::Kind::SecretsOnly:
            return "secrets_only";
        default:
            return "all";
    }
}

std::expected<SearchScope, std::string> scope_from_json(const nlohmann::json& j) {
    static constexpr const char* kExpected = "expected one of `all`, `folder`, `secrets_only`";
    if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        if (s == "all") return SearchScope::all();
        if (s == "secrets_only") return SearchScope::secrets_only();
        // A folder scope needs its name, so only the object form, as in {"folder":"x"}, is
        // accepted.
        if (s == "folder") return std::unexpected(std::string("invalid type: unit variant, expected newtype variant"));
        return std::unexpected(fmt::format("unknown variant `{}`, {}", s, kExpected));
    }
    if (j.is_object()) {
        // Refuses an empty object too, so begin() below always has an entry to read.
        if (j.size() != 1) return std::unexpected(std::string("expected a map with a single key"));
        auto it = j.begin();
        if (it.key() == "folder") {
            if (!it.value().is_string())
                return std::unexpected(std::string("invalid type: expected a string for the folder name"));
            return SearchScope::in_folder(it.value().get<std::string>());
        }
        if (it.key() == "all" || it.key() == "secrets_only")
            return std::unexpected(std::string("invalid type: newtype variant, expected unit variant"));
        return std::unexpected(fmt::format("unknown variant `{}`, {}", it.key(), kExpected));
    }
    return std::unexpected(std::string("invalid type: expected string or map"));
}

}  // namespace nuvrel::search
