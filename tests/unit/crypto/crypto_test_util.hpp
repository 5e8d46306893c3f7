/*
 * Converts between bytes, hex text and plain strings for the crypto tests, and holds the text that
 * failed decryptions are compared with.
 */
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"

namespace nuvrel::crypto::test {

// The display text of every failed decryption.
inline constexpr const char* kDecryptionText = "decryption failed \xE2\x80\x94 wrong password or corrupted data";

inline std::vector<std::uint8_t> unhex(std::string_view h) {
    // Setting bit 0x20 folds capitals, so 'F' and 'f' both give 15. The input must be hex digits
    // only.
    auto val = [](char c) -> int { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::vector<std::uint8_t> out;
    // Takes digits in pairs; a single digit left at the end is dropped.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(val(h[i]) * 16 + val(h[i + 1])));
    return out;
}

inline std::string hex(std::span<const std::uint8_t> b) {
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s.push_back(d[x >> 4]);
        s.push_back(d[x & 15]);
    }
    return s;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

}  // namespace nuvrel::crypto::test
