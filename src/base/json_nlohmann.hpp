#pragma once
// Bridges between the strict reader's values and nlohmann json, for code that already holds a
// parsed document (command arguments) or builds output with ordered_json.
#include <nlohmann/json_fwd.hpp>

#include "base/json.hpp"

namespace nuvrel::base::json {

// Values built this way carry no position, so their errors have no " at line" suffix.
Value from_nlohmann(const nlohmann::json& j);
Value from_nlohmann(const nlohmann::ordered_json& j);
// Member order is kept; of a repeated name the last one wins.
nlohmann::ordered_json to_nlohmann(const Value& v);

}  // namespace nuvrel::base::json
