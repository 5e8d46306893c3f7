#pragma once
// The JSON form of parsed arguments, for handler sources that read records themselves.
// Heavy: include only from .cpp files.
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "commands/invocation.hpp"

namespace nuvrel::commands {

// The text as one JSON string.
std::string json_string(std::string_view s);

}  // namespace nuvrel::commands
