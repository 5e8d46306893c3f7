/*
 * Finds the ASCII text of a code point in 256-entry blocks of packed strings.
 */
#include "pages/translit.hpp"

#include <cstring>

namespace nuvrel::pages {

std::optional<std::string_view> transliterate(char32_t cp) noexcept {
    if (cp > detail::kTranslitLast) return std::nullopt;
    const detail::TranslitBlock& b = detail::kTranslitBlocks[cp >> 8];
    if (b.data == nullptr) return std::string_view{};
    const char* p = b.data;
    const char* end = b.data + b.size;
    // U+0141 uses block 1 and steps over 0x41, or 65, strings.
    for (unsigned skip = cp & 0xFF; skip > 0 && p < end; --skip) p += std::strlen(p) + 1;
    if (p >= end) return std::string_view{};
    return std::string_view{p};
}

}  // namespace nuvrel::pages
