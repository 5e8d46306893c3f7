#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds): a keyed 64-bit hash whose
// values must stay the same on every run, so ids derived from it never change.
#include <cstdint>
#include <span>
#include <string_view>

namespace nuvrel::base {

std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;
std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

}  // namespace nuvrel::base
