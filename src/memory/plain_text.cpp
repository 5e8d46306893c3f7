/*
 * Cuts a text into views of the caller's buffer, which must outlive them.
 */
#include "memory/plain_text.hpp"

namespace nuvrel::memory {

std::vector<std::string_view> keep_lf_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto j = text.find('\n', i);
        // Ends an unfinished last line at the final byte: "a\nb" gives "a\n" and "b".
        if (j == std::string_view::npos) j = text.size() - 1;
        out.push_back(text.substr(i, j - i + 1));
        i = j + 1;
    }
    return out;
}

}  // namespace nuvrel::memory
