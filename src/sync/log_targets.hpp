#pragma once
// The log targets of this module, one spelling each.
#include <string_view>

namespace nuvrel::sync {

inline constexpr std::string_view kEngineTarget = "nuvrel_lib::sync::v2::engine";
inline constexpr std::string_view kSchedulerTarget = "nuvrel_lib::sync::scheduler";
inline constexpr std::string_view kCommandsTarget = "nuvrel_lib::commands::sync";

}  // namespace nuvrel::sync
