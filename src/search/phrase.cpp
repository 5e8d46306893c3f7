/*
 * Finds a phrase in one pass over the text's words, tracking every partial match that ends at the
 * current word.
 */
#include "search/phrase.hpp"

#include <algorithm>

#include "search/analyser.hpp"

namespace nuvrel::search {
namespace {

bool part_holds(const std::vector<std::string>& part, std::string_view word) {
    return part.size() == 1 ? part.front() == word : std::find(part.begin(), part.end(), word) != part.end();
}

}  // namespace

bool text_holds_phrase(std::string_view text, const std::vector<std::vector<std::string>>& parts) {
    const std::size_t n = parts.size();
    if (n == 0) return false;
    // matched[j]: the last j words were parts 0 to j-1.
    std::vector<char> matched(n + 1, 0);
    matched[0] = 1;
    bool found = false;
    for_each_token(text, [&](std::string_view word) {
        if (found) return;
        // Longest first, so matched[j] still speaks of the previous word; upwards, one word could
        // fill several parts. For parts a, b and text "a a b", the second a renews matched[1] and
        // b sets matched[2].
        for (std::size_t j = n; j-- > 0;) matched[j + 1] = matched[j] && part_holds(parts[j], word);
        found = matched[n] != 0;
    });
    return found;
}

}  // namespace nuvrel::search
