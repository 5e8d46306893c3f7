#pragma once
// JSON replies of the history commands, members in their fixed order.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "history/owner_git.hpp"
#include "history/queries.hpp"

namespace nuvrel::history {

nlohmann::ordered_json to_json(const CommitInfo& c);
nlohmann::ordered_json to_json(const std::vector<CommitInfo>& log);
// A commit id or page text; null when there is none.
nlohmann::ordered_json to_json(const std::optional<std::string>& text);
nlohmann::ordered_json to_json(const CommitDiff& d);
// The history's status: {"held":false}, or {"held":true,"kind":"operation"|"lock","name":…,"message":…}.
nlohmann::ordered_json to_json(const std::optional<OwnerGit>& owner);

}  // namespace nuvrel::history
