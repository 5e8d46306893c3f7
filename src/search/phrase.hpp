#pragma once
// Inside the search module only: phrases, checked against the pages' stored fields. The index
// keeps no word positions: the engine files them by word, so that one page's write touched a block
// of that table for each of its words, more of them the larger the vault.
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::search {

// Whether the text's words, cut as the index cuts them, hold one word of each part side by side,
// in order. A part holds the words it may be (more than one for a word being typed).
bool text_holds_phrase(std::string_view text, const std::vector<std::vector<std::string>>& parts);

}  // namespace nuvrel::search
