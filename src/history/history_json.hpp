#pragma once
// JSON replies of the history commands, members in their fixed order.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/queries.hpp"

namespace nuvrel::history {

inline nlohmann::ordered_json to_json(const CommitInfo& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["oid"] = c.oid;
    j["message"] = c.message;
    j["timestamp"] = c.timestamp;
    return j;
}

inline nlohmann::ordered_json to_json(const std::vector<CommitInfo>& log) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& c : log) j.push_back(to_json(c));
    return j;
}

// A commit id or page text; null when there is none.
inline nlohmann::ordered_json to_json(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

inline nlohmann::ordered_json to_json(const CommitDiff& d) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["oid"] = d.oid;
    j["message"] = d.message;
    j["timestamp"] = d.timestamp;
    j["parent_content"] = to_json(d.parent_content);
    j["current_content"] = to_json(d.current_content);
    return j;
}

}  // namespace nuvrel::history
