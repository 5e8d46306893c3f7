#include "pages/secret_lines.hpp"

namespace nuvrel::pages {

std::vector<std::string_view> split_body_lines(std::string_view body) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t lf = body.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(body.substr(start));
            break;
        }
        std::size_t end = lf;
        if (end > start && body[end - 1] == '\r') --end;
        lines.push_back(body.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

bool is_white_space(char32_t cp) noexcept {
    if (cp >= 0x09 && cp <= 0x0D) return true;
    switch (cp) {
        case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

DecodedChar decode_utf8_at(std::string_view s, std::size_t pos) noexcept {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return {b0, 1, false};
    if (pos + len > s.size()) return {b0, 1, false};
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return {b0, 1, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {b0, 1, false};
    return {cp, len, true};
}

std::size_t count_chars(std::string_view s) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += decode_utf8_at(s, i).len;
    return n;
}

std::string_view trim_start_ws(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto d = decode_utf8_at(s, i);
        if (!d.ok || !is_white_space(d.cp)) break;
        i += d.len;
    }
    return s.substr(i);
}

std::string_view trim_end_ws(std::string_view s) noexcept {
    std::size_t end = s.size();
    while (end > 0) {
        // Step back to the start of the last character (at most 4 bytes).
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const auto d = decode_utf8_at(s, start);
        if (!d.ok || start + d.len != end || !is_white_space(d.cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

bool contains_white_space(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_utf8_at(s, i);
        if (d.ok && is_white_space(d.cp)) return true;
        i += d.len;
    }
    return false;
}

}  // namespace nuvrel::pages
