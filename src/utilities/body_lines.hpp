#pragma once
// Inside the utilities module only: the lines of a page body as the vault tools read them.
#include <string_view>

#include "base/utf8.hpp"

namespace nuvrel::utilities::body_lines {

// Cuts after each LF; a CR before it goes; nothing follows a final LF.
template <class F>
void each_line(std::string_view text, F&& f) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t j = text.find('\n', i);
        std::string_view line = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (j != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        f(line);
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
}

// The lines outside fenced code, as f(line, trimmed line); a fence line is not one of them.
template <class F>
void each_unfenced_line(std::string_view text, F&& f) {
    bool fenced = false;
    each_line(text, [&](std::string_view line) {
        const std::string_view t = base::utf8::trim(line);
        if (t.starts_with("```") || t.starts_with("~~~")) {
            fenced = !fenced;
            return;
        }
        if (!fenced) f(line, t);
    });
}

}  // namespace nuvrel::utilities::body_lines
