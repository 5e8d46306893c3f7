#pragma once
// Inside the search module only: phrases, checked against the pages' stored records. The index
// keeps no word positions: the engine files them by word, so that one page's write touched a block
// of that table for each of its words, more of them the larger the vault.
#include <xapian.h>

#include <string>
#include <string_view>
#include <vector>

#include "search/query_parser.hpp"

namespace nuvrel::search {

// The documents in which the field holds one word of each part side by side, in order: a query of
// no weight, to filter the query of the words themselves with. A part holds the words it may be
// (more than one for a word being typed); at least one part holds a single word.
Xapian::Query phrase_filter(Field field, std::vector<std::vector<std::string>> parts);

// Whether the text's words, cut as the index cuts them, hold the parts side by side in order.
bool text_holds_phrase(std::string_view text, const std::vector<std::vector<std::string>>& parts);

}  // namespace nuvrel::search
