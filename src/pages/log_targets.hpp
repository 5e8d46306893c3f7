#pragma once
// The log targets of this module, one spelling each.
#include <string_view>

namespace nuvrel::pages {

inline constexpr std::string_view kSecretLogTarget = "nuvrel_lib::pages::secret";
inline constexpr std::string_view kWalkLogTarget = "nuvrel_lib::pages::walk";

}  // namespace nuvrel::pages
