#pragma once
// UTF-8 helpers: strict checks with the usual error texts, lossy repair, boundaries, and the
// Unicode properties and case mappings (through ICU) that text handling needs.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nuvrel::base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at `i` and moves `i` past it. An ill-formed sequence yields nothing
// and moves `i` past its longest well-formed prefix (at least one byte).
std::optional<char32_t> next(std::string_view s, std::size_t& i) noexcept;

bool is_valid(std::string_view bytes) noexcept;
// Nothing for valid input; otherwise "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 5".
std::optional<std::string> utf8_error(std::string_view bytes);
// Each ill-formed sequence becomes one U+FFFD.
std::string lossy(std::string_view bytes);

// Number of code points (each ill-formed sequence counts as one).
std::size_t char_count(std::string_view s) noexcept;
// The longest prefix of at most `max_bytes` bytes that does not split a character.
std::string_view truncate(std::string_view s, std::size_t max_bytes) noexcept;
// The first `n` characters.
std::string_view take_chars(std::string_view s, std::size_t n) noexcept;

void append(std::string& out, char32_t cp);

// Unicode properties.
bool is_white_space(char32_t c) noexcept;
bool is_alphabetic(char32_t c) noexcept;
bool is_numeric(char32_t c) noexcept;  // general categories Nd, Nl, No
bool is_alphanumeric(char32_t c) noexcept;
// False for controls, format and private-use characters, surrogates, unassigned code points and
// separators other than the plain space: what a quoted name shows as an escape.
bool is_printable(char32_t c) noexcept;

// Unicode White_Space removed at the ends.
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

// Full, locale-independent case mappings (one character may become several; a final sigma
// lower-cases to "ς"). Ill-formed sequences come back as U+FFFD.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

}  // namespace nuvrel::base::utf8
