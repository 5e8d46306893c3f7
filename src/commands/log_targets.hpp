#pragma once
// The log targets of this module, one spelling each.
#include <string_view>

namespace nuvrel::commands {

inline constexpr std::string_view kApiTarget = "nuvrel_lib::commands::api";
inline constexpr std::string_view kServerTarget = "nuvrel_lib::local_api::server";
inline constexpr std::string_view kCryptoTarget = "nuvrel_lib::commands::crypto";
inline constexpr std::string_view kSyncTarget = "nuvrel_lib::commands::sync";
inline constexpr std::string_view kVaultTarget = "nuvrel_lib::commands::vault";

}  // namespace nuvrel::commands
