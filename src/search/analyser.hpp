#pragma once
// The one text analyser of the index, used for indexing and for queries alike, so that
// both sides cut and fold words the same way.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::search {

// Tokens longer than this (in bytes, before folding) are dropped, not cut.
inline constexpr std::size_t kMaxTokenBytes = 40;

// Maximal runs of Unicode letters and digits, lower-cased; overlong runs dropped.
// Invalid UTF-8 bytes separate words.
std::vector<std::string> analyse_text(std::string_view text);

// The same tokens handed to `each` one at a time, in order, without making the list: the
// indexer's way. The view lasts for the call only.
void for_each_token(std::string_view text, const std::function<void(std::string_view)>& each);

// Full Unicode lower-casing of a whole text (invalid bytes are kept as they are).
std::string lowercase_text(std::string_view text);

// Unicode White_Space test on one code point.
bool is_white_space(char32_t c) noexcept;

// Trims Unicode white space from both ends.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace nuvrel::search
