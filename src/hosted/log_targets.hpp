#pragma once
// The log targets of this module, one spelling each.
#include <string_view>

namespace nuvrel::hosted {

inline constexpr std::string_view kEngineTarget = "nuvrel_lib::sync::v2::engine";
inline constexpr std::string_view kRestoreKeysTarget = "nuvrel_lib::sync::v2::restore_keys";
inline constexpr std::string_view kSyncTarget = "nuvrel_lib::commands::sync";

}  // namespace nuvrel::hosted
