#pragma once
// Small UTF-8 helpers of the page model.
#include <cstddef>
#include <string_view>

namespace nuvrel::pages::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at `i` and moves `i` past it; an invalid sequence yields kInvalid
// and moves one byte.
inline char32_t next(std::string_view s, std::size_t& i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) { ++i; return b0; }
    int n;
    char32_t cp;
    if ((b0 & 0xE0) == 0xC0) { n = 1; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { n = 2; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { n = 3; cp = b0 & 0x07; }
    else { ++i; return kInvalid; }
    if (i + static_cast<std::size_t>(n) >= s.size()) { ++i; return kInvalid; }
    for (int k = 1; k <= n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) { ++i; return kInvalid; }
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return kInvalid; }
    i += static_cast<std::size_t>(n) + 1;
    return cp;
}

inline bool valid(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();)
        if (next(s, i) == kInvalid) return false;
    return true;
}

// The Unicode White_Space property.
inline bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Text with Unicode white space removed at both ends.
inline std::string_view trim(std::string_view s) noexcept {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t j = start;
        const char32_t c = next(s, j);
        if (!is_white_space(c)) break;
        start = j;
    }
    std::size_t end = s.size();
    while (end > start) {
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        std::size_t j = k;
        const char32_t c = next(s, j);
        if (j != end || !is_white_space(c)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

// The largest prefix not longer than `max` bytes that ends on a character boundary.
inline std::size_t floor_boundary(std::string_view s, std::size_t max) noexcept {
    if (max >= s.size()) return s.size();
    while (max > 0 && (static_cast<unsigned char>(s[max]) & 0xC0) == 0x80) --max;
    return max;
}

}  // namespace nuvrel::pages::utf8
