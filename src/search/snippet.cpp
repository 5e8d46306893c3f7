// The snippet of a hit: the text around the query's first word, found by one pass over ASCII
// content and by full Unicode lower-casing where that pass cannot answer.
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "search/analyser.hpp"
#include "search/query.hpp"
#include "search/snippet.hpp"

namespace nuvrel::search {
namespace {

bool is_space_at(std::string_view s, std::size_t i, std::size_t* len) {
    int32_t at = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
    *len = static_cast<std::size_t>(at) - i;
    return c >= 0 && u_isUWhiteSpace(c);
}

bool is_boundary(std::string_view s, std::size_t i) {
    return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        is_space_at(s, i, &len);
        i += std::max<std::size_t>(len, 1);
        ++n;
    }
    return n;
}

// Byte offset of the n-th character, or 0 when there are fewer.
std::size_t offset_of_char(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (i >= s.size()) return 0;
        std::size_t len = 0;
        is_space_at(s, i, &len);
        i += std::max<std::size_t>(len, 1);
    }
    return i <= s.size() ? i : 0;
}

std::string_view first_word(std::string_view s) {
    std::size_t i = 0;
    std::size_t len = 0;
    while (i < s.size() && is_space_at(s, i, &len)) i += len;
    std::size_t b = i;
    while (i < s.size()) {
        if (is_space_at(s, i, &len)) break;
        i += std::max<std::size_t>(len, 1);
    }
    return s.substr(b, i - b);
}

}  // namespace

namespace query_snippet_detail {
namespace {

bool snippet_all_ascii(std::string_view s) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

char snippet_ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Where the lower-cased anchor first occurs in the content read as lower-case, or 0 when it does
// not, from one pass that stops where it is found; nothing when a byte beyond ASCII comes first.
// Where the anchor is not found, the whole content was seen to be ASCII: a character beyond it could
// have lower-cased into the anchor.
std::optional<std::size_t> ascii_anchor_offset(std::string_view s, std::string_view anchor) {
    if (anchor.empty()) return 0;
    // An anchor with other characters cannot occur in ASCII text.
    if (!snippet_all_ascii(anchor)) return snippet_all_ascii(s) ? std::optional<std::size_t>(0) : std::nullopt;
    const char first = anchor.front();
    // OR-ing 0x20 folds the upper-case of a letter onto it, and nothing else onto it.
    auto fold_for = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? 0x20 : 0); };
    const char fold = fold_for(first);
    auto occurs_at = [&](std::size_t i) {
        if (s.size() - i < anchor.size()) return false;
        for (std::size_t k = 1; k < anchor.size(); ++k)
            if (snippet_ascii_lower(s[i + k]) != anchor[k]) return false;
        return true;
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    // Candidates hold the anchor's first two characters; a one-character anchor's second is any
    // byte, all of its bits set by the fold.
    const bool two = anchor.size() >= 2;
    const __m128i folds = _mm_set1_epi8(fold);
    const __m128i firsts = _mm_set1_epi8(first);
    const __m128i second_folds = _mm_set1_epi8(two ? fold_for(anchor[1]) : static_cast<char>(0xff));
    const __m128i seconds = _mm_set1_epi8(two ? anchor[1] : static_cast<char>(0xff));
    for (; i + 16 < s.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        if (_mm_movemask_epi8(v) != 0) return std::nullopt;
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + 1));
        const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(v, folds), firsts),
                                           _mm_cmpeq_epi8(_mm_or_si128(next, second_folds), seconds));
        for (auto at = static_cast<unsigned>(_mm_movemask_epi8(both)); at != 0; at &= at - 1) {
            const std::size_t j = i + static_cast<std::size_t>(std::countr_zero(at));
            if (occurs_at(j)) return j;
        }
    }
#endif
    for (; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) return std::nullopt;
        if (static_cast<char>(s[i] | fold) == first && occurs_at(i)) return i;
    }
    return 0;
}

// White_Space among the ASCII characters.
bool snippet_ascii_space(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The anchor of a snippet: the query's first word, lower-cased, without its stars.
std::string snippet_anchor(std::string_view query) {
    const std::string lq = lowercase_text(query);
    std::string_view anchor = first_word(lq);
    while (!anchor.empty() && anchor.back() == '*') anchor.remove_suffix(1);
    return std::string(anchor);
}

// make_snippet for a content that is ASCII up to the anchor at `offset`: one byte per character, and
// lower-casing that keeps every length. What follows the anchor is read as characters only where
// the window's end moves over it: nothing when a byte there is beyond ASCII. Inside the window,
// bytes are kept as they are, and trimmed by the same function either way.
std::optional<std::string> ascii_snippet(std::string_view content, std::size_t offset) {
    const std::size_t len = content.size();
    std::size_t start = offset >= 50 ? offset - 50 : 0;
    std::size_t end = std::min(start + 200, len);
    if (start > 0) {
        for (std::size_t i = start; i > 0;) {
            if (snippet_ascii_space(content[--i])) {
                start = i + 1;
                break;
            }
        }
    }
    if (end < len) {
        for (std::size_t i = end; i < len; ++i) {
            if (static_cast<unsigned char>(content[i]) >= 0x80) return std::nullopt;
            if (snippet_ascii_space(content[i])) {
                end = i;
                break;
            }
        }
    }
    std::string out;
    if (start > 0) out += "...";
    out += trim_white_space(content.substr(start, end - start));
    if (end < len) out += "...";
    return out;
}

}  // namespace

SnippetCutter::SnippetCutter(std::string_view query) : query_(query), anchor_(snippet_anchor(query)) {}

std::string SnippetCutter::cut(std::string_view content) {
    if (content.empty()) return {};
    if (const auto at = ascii_anchor_offset(content, anchor_))
        if (auto snippet = ascii_snippet(content, *at)) return std::move(*snippet);
    return make_snippet_reference(content, query_);
}

}  // namespace query_snippet_detail

std::string make_snippet(std::string_view content, std::string_view query) {
    if (content.empty()) return {};
    return query_snippet_detail::SnippetCutter(query).cut(content);
}

std::string make_snippet_reference(std::string_view content, std::string_view query) {
    if (content.empty()) return {};
    const std::string lc = lowercase_text(content);
    const std::string lq = lowercase_text(query);
    std::string_view anchor = first_word(lq);
    while (!anchor.empty() && anchor.back() == '*') anchor.remove_suffix(1);

    std::size_t offset = 0;
    if (!anchor.empty()) {
        if (auto at = lc.find(anchor); at != std::string::npos)
            offset = offset_of_char(content, count_chars(std::string_view(lc).substr(0, at)));
    }
    const std::size_t len = content.size();
    std::size_t start = offset >= 50 ? std::min(offset - 50, len) : 0;
    if (offset >= 51)
        while (start > 0 && !is_boundary(content, start)) --start;
    std::size_t end = std::min(start + 200, len);
    while (end < len && !is_boundary(content, end)) ++end;

    if (start > 0) {
        // Back to just after the nearest white space before the start, if there is one.
        for (std::size_t i = start; i > 0;) {
            --i;
            while (i > 0 && !is_boundary(content, i)) --i;
            std::size_t wl = 0;
            if (is_space_at(content, i, &wl)) {
                start = i + wl;
                break;
            }
        }
    }
    if (end < len) {
        for (std::size_t i = end; i < len;) {
            std::size_t wl = 0;
            if (is_space_at(content, i, &wl)) {
                end = i;
                break;
            }
            i += std::max<std::size_t>(wl, 1);
        }
    }
    std::string out;
    if (start > 0) out += "...";
    out += trim_white_space(content.substr(start, end - start));
    if (end < len) out += "...";
    return out;
}

}  // namespace nuvrel::search
