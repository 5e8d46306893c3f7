/*
 * Walks the bytes one sequence at a time; the lead byte fixes the length and the range allowed for
 * the second byte.
 */
#include "crypto/utf8_check.hpp"

namespace nuvrel::crypto {

bool is_valid_utf8(std::span<const std::uint8_t> s) noexcept {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        std::uint8_t b = s[i];
        if (b < 0x80) { ++i; continue; }
        std::size_t len;
        // Only the second byte's range varies: E0 80 would be overlong, ED A0 a surrogate, F4 90
        // above U+10FFFF.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) { len = 3; lo = 0xA0; }
        else if (b >= 0xE1 && b <= 0xEC) len = 3;
        else if (b == 0xED) { len = 3; hi = 0x9F; }
        else if (b >= 0xEE && b <= 0xEF) len = 3;
        else if (b == 0xF0) { len = 4; lo = 0x90; }
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        else if (b == 0xF4) { len = 4; hi = 0x8F; }
        else return false;
        // Checked before any look-ahead, so a sequence cut off at the end is refused, not read
        // past.
        if (n - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

}  // namespace nuvrel::crypto
