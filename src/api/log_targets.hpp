#pragma once
// The log targets of this module, one spelling each.
#include <string_view>

namespace nuvrel::api {

inline constexpr std::string_view kServerTarget = "nuvrel_lib::local_api::server";
inline constexpr std::string_view kAuthTarget = "nuvrel_lib::local_api::auth";
inline constexpr std::string_view kRoutesTarget = "nuvrel_lib::local_api::routes";
inline constexpr std::string_view kMemoryRouteTarget = "nuvrel_lib::local_api::memory";

}  // namespace nuvrel::api
