#pragma once
// Recognises a stored "enc:v1:" value.
#include <string_view>

namespace nuvrel::pages {

// True when the text, trimmed, begins with "enc:v1:" (case-sensitive) and holds no white
// space at all; "enc:v1:" alone counts.
bool is_encrypted_value(std::string_view text);

}  // namespace nuvrel::pages
