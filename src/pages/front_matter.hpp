#pragma once
// Pieces of the page reader shared with the merge-side metadata reader.
#include <string_view>

#include "pages/page.hpp"

namespace nuvrel::pages::front_matter {

inline constexpr std::size_t kMaxFrontMatter = 65536;

struct Split {
    std::string_view yaml;
    std::string_view body;
};

// Finds and checks the front matter (opening and closing dashes, size, control characters).
PageResult<Split> split_page_text(std::string_view text);

// Reads the YAML into PageMeta. `know_auto_encrypted` false treats that key as unknown.
PageResult<PageMeta> read_meta(std::string_view yaml, bool know_auto_encrypted = true);

}  // namespace nuvrel::pages::front_matter
