#pragma once
// The log targets of this module, one spelling each.
#include <string_view>

namespace nuvrel::history {

inline constexpr std::string_view kBatchTarget = "nuvrel_lib::git::batch";
inline constexpr std::string_view kResetTarget = "nuvrel_lib::git::reset";
inline constexpr std::string_view kCommandsTarget = "nuvrel_lib::commands::git";

}  // namespace nuvrel::history
