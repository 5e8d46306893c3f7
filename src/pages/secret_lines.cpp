/*
 * Cuts a page body into lines without copying: the results are views into the caller's buffer and
 * must not outlive it.
 */
#include "pages/secret_lines.hpp"

namespace nuvrel::pages {

std::vector<std::string_view> split_body_lines(std::string_view body) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t lf = body.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(body.substr(start));
            break;
        }
        std::size_t end = lf;
        // "a\r\n\nb" gives "a", "" and "b".
        if (end > start && body[end - 1] == '\r') --end;
        lines.push_back(body.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

}  // namespace nuvrel::pages
