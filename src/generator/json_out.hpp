#pragma once
// JSON forms of the generators' results; inside the module only (nlohmann stays here).
#include <nlohmann/json.hpp>
#include <string>

#include "generator/strength.hpp"

namespace nuvrel::generator::detail {

nlohmann::ordered_json to_json(const StrengthReport& r);

}  // namespace nuvrel::generator::detail
