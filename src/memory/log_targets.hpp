#pragma once
// The log targets of this module, one spelling each.
#include <string_view>

namespace nuvrel::memory {

inline constexpr std::string_view kMemoryLogTarget = "nuvrel_lib::local_api::memory";

}  // namespace nuvrel::memory
