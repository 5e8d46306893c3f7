#pragma once
// UTF-8 checks for texts read back from the history.
#include <optional>
#include <string>
#include <string_view>

namespace nuvrel::history {

bool is_valid_utf8(std::string_view bytes);

// Nothing for valid input; otherwise the decoder's error text, e.g.
// "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8 byte sequence from index 5".
std::optional<std::string> utf8_error(std::string_view bytes);

// Each invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace nuvrel::history
