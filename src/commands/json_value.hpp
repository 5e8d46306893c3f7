#pragma once
// The JSON form of parsed arguments, for handler sources that read records themselves.
// Heavy: include only from .cpp files.
#include <nlohmann/json.hpp>

#include "commands/invocation.hpp"

namespace nuvrel::commands {

// Compact JSON text of a result; invalid UTF-8 in strings is replaced, never thrown on.
std::string to_json_text(const nlohmann::ordered_json& v);
std::string to_json_text(const nlohmann::json& v);
// The text as one JSON string.
std::string json_string(std::string_view s);

}  // namespace nuvrel::commands
