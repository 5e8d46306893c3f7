/*
 * Turns commits, logs, diffs and the owner status into JSON values field by field, with the log
 * and diff forms built from the commit and optional-text ones; ordered_json keeps insertion order,
 * so the order of the assignments is the order of members in the reply.
 */
#include "history/history_json.hpp"

#include <nlohmann/json.hpp>

namespace nuvrel::history {

nlohmann::ordered_json to_json(const CommitInfo& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["oid"] = c.oid;
    j["message"] = c.message;
    j["timestamp"] = c.timestamp;
    return j;
}

nlohmann::ordered_json to_json(const std::vector<CommitInfo>& log) {
    // Started as an array so that an empty log gives [] and not null.
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& c : log) j.push_back(to_json(c));
    return j;
}

nlohmann::ordered_json to_json(const std::optional<std::string>& text) {
    // Present but empty text stays "", distinct from null.
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json to_json(const CommitDiff& d) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["oid"] = d.oid;
    j["message"] = d.message;
    j["timestamp"] = d.timestamp;
    j["parent_content"] = to_json(d.parent_content);
    j["current_content"] = to_json(d.current_content);
    return j;
}

nlohmann::ordered_json to_json(const std::optional<OwnerGit>& owner) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["held"] = owner.has_value();
    if (!owner) return j;
    // Every kind other than operation is reported as "lock".
    j["kind"] = owner->kind == OwnerGit::Kind::operation ? "operation" : "lock";
    j["name"] = owner->name;
    j["message"] = owner->message;
    return j;
}

}  // namespace nuvrel::history
