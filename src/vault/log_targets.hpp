/*
 * Gives each log target one shared constant, so that the files logging under it agree; a log
 * filter that names a target stops matching if its text here is changed.
 */
#pragma once
// The log targets of this module, one spelling each.
#include <string_view>

namespace nuvrel::vault {

inline constexpr std::string_view kCryptoTarget = "nuvrel_lib::commands::crypto";
inline constexpr std::string_view kInitTarget = "nuvrel_lib::vault::init";
inline constexpr std::string_view kBiometricTarget = "nuvrel_lib::commands::biometric";
inline constexpr std::string_view kSyncTarget = "nuvrel_lib::commands::sync";
inline constexpr std::string_view kHelpTarget = "nuvrel_lib::vault::help";
inline constexpr std::string_view kVaultTarget = "nuvrel_lib::commands::vault";
inline constexpr std::string_view kClientsTarget = "nuvrel_lib::local_api::clients";

}  // namespace nuvrel::vault
