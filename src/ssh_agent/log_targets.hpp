#pragma once
// The log targets of this module, one spelling each.
#include <string_view>

namespace nuvrel::ssh_agent {

inline constexpr std::string_view kServerTarget = "nuvrel_lib::ssh_agent::server";

}  // namespace nuvrel::ssh_agent
