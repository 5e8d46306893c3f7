#pragma once
// The system's cryptographic random source (getrandom). A failure is an error, never a weaker source.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/io_error.hpp"

namespace nuvrel::base {

std::expected<void, IoError> fill_random(std::span<std::uint8_t> out) noexcept;

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, IoError> random_array() noexcept {
    std::array<std::uint8_t, N> a{};
    if (auto r = fill_random(a); !r) return std::unexpected(r.error());
    return a;
}

}  // namespace nuvrel::base
