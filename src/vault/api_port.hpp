#pragma once
// The local API's port when the vault's settings name none; the faces that reach the API from
// outside fall back to it too.
#include <cstdint>

namespace nuvrel::vault {

inline constexpr std::uint16_t kDefaultApiPort = 9315;

}  // namespace nuvrel::vault
