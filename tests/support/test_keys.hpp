#pragma once
// Vault keys for tests: 32 bytes of one value, so that two keys differ at a glance.
#include <array>
#include <cstdint>

namespace nuvrel::testing {

inline std::array<std::uint8_t, 32> key_of(std::uint8_t b) {
    std::array<std::uint8_t, 32> k{};
    k.fill(b);
    return k;
}

}  // namespace nuvrel::testing
