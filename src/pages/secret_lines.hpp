#pragma once
// Line rules shared by every text operation over a page body.
#include <cstddef>
#include <string_view>
#include <vector>

namespace nuvrel::pages {

// Cuts after each LF; a CR directly before the LF is dropped; an empty last piece is no line.
std::vector<std::string_view> split_body_lines(std::string_view body);

}  // namespace nuvrel::pages
