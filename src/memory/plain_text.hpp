#pragma once
// What the memory text rules share: the line split that keeps line feeds.
#include <string_view>
#include <vector>

namespace nuvrel::memory {

// Lines that keep their line feed; the last may have none.
std::vector<std::string_view> keep_lf_lines(std::string_view text);

}  // namespace nuvrel::memory
