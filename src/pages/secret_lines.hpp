#pragma once
// Line and white-space rules shared by every text operation over a page body.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace nuvrel::pages {

// Cuts after each LF; a CR directly before the LF is dropped; an empty last piece is no line.
std::vector<std::string_view> split_body_lines(std::string_view body);

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;

// Decodes one UTF-8 sequence at `pos`; a malformed byte decodes as itself with length 1
// and `ok` false, so callers never stall on bad input.
struct DecodedChar {
    char32_t cp;
    std::size_t len;
    bool ok;
};
DecodedChar decode_utf8_at(std::string_view s, std::size_t pos) noexcept;

std::size_t count_chars(std::string_view s) noexcept;

std::string_view trim_start_ws(std::string_view s) noexcept;
std::string_view trim_end_ws(std::string_view s) noexcept;
inline std::string_view trim_ws(std::string_view s) noexcept { return trim_end_ws(trim_start_ws(s)); }
bool contains_white_space(std::string_view s) noexcept;

}  // namespace nuvrel::pages
