#include "history/utf8_text.hpp"

#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

namespace nuvrel::history {
namespace {

struct Step {
    std::size_t len;  // bytes of a valid character, or of the invalid maximal subpart
    bool valid;
    bool incomplete;  // the input ended inside a character that was valid so far
};

// One character at i, with the well-formed ranges of the Unicode standard (no overlongs,
// no surrogates, nothing above U+10FFFF).
Step step_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(i);
    if (c < 0x80) return {1, true, false};
    std::size_t width;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) width = 2;
    else if (c == 0xE0) { width = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) width = 3;
    else if (c == 0xED) { width = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) width = 3;
    else if (c == 0xF0) { width = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) width = 4;
    else if (c == 0xF4) { width = 4; hi = 0x8F; }
    else return {1, false, false};
    for (std::size_t k = 1; k < width; ++k) {
        if (i + k >= s.size()) return {k, false, true};
        const std::uint8_t x = b(i + k);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) return {k, false, false};
    }
    return {width, true, false};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

std::optional<std::string> utf8_error(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Step st = step_at(s, i);
        if (!st.valid) {
            if (st.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", st.len, i);
        }
        i += st.len;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Step st = step_at(s, i);
        if (st.valid) out.append(s.substr(i, st.len));
        else out += "\xEF\xBF\xBD";
        i += st.len;
    }
    return out;
}

}  // namespace nuvrel::history
