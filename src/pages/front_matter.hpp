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
// The same, always through libyaml: what read_meta gives for every text, the flat layout too.
PageResult<PageMeta> read_meta_reference(std::string_view yaml, bool know_auto_encrypted = true);

// C0 controls other than tab, line feed and carriage return, DEL, and the C1 controls, in a text
// decoded leniently (ill-formed sequences stand for U+FFFD). The reference decodes every character.
bool has_invalid_control(std::string_view text) noexcept;
bool has_invalid_control_reference(std::string_view text) noexcept;

}  // namespace nuvrel::pages::front_matter
