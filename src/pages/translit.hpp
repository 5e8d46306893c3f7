#pragma once
// Unicode-to-ASCII transliteration for page-name slugs.
#include <optional>
#include <string_view>

namespace nuvrel::pages {

// ASCII text for a non-ASCII code point (possibly empty: the character contributes nothing),
// or nullopt when the table does not cover the code point.
std::optional<std::string_view> transliterate(char32_t cp) noexcept;

namespace detail {
struct TranslitBlock {
    const char* data;  // 256 NUL-terminated entries, or nullptr when all are empty
    unsigned size;
};
inline constexpr char32_t kTranslitLast = 0x222DD;
extern const TranslitBlock kTranslitBlocks[(kTranslitLast >> 8) + 1];
}  // namespace detail

}  // namespace nuvrel::pages
