#pragma once
// Base64 with the exact decoding rules and error texts our stored formats rely on:
// the standard alphabet with canonical padding, and the URL-safe alphabet without padding.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace nuvrel::base {

struct Base64Error {
    enum class Kind { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
    Kind kind;
    std::size_t offset = 0;  // InvalidByte / InvalidLastSymbol offset; InvalidLength: the length
    std::uint8_t byte = 0;
    // "Invalid symbol 32, offset 4." / "Invalid input length: 5" / "Invalid last symbol 66, offset 2." / "Invalid
    // padding"
    std::string to_string() const;
    bool operator==(const Base64Error&) const = default;
};

std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);
// Same decoding into a buffer that is wiped on release (for key material).
std::expected<SecretBytes, Base64Error> base64_decode_secret(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> data);
std::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text);

}  // namespace nuvrel::base
