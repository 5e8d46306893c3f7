#pragma once
// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstdint>
#include <span>

namespace nuvrel::crypto {

bool is_valid_utf8(std::span<const std::uint8_t> s) noexcept;

}  // namespace nuvrel::crypto
