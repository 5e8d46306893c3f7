#pragma once
// The log target of this module, one spelling.
#include <string_view>

namespace nuvrel::shell {

inline constexpr std::string_view kDesktopTarget = "nuvrel_lib";

}  // namespace nuvrel::shell
