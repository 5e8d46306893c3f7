/*
 * Cuts UTF-8 text into lower-cased words, and lower-cases or trims whole strings, with ICU
 * supplying the Unicode properties and case mapping. Both token functions run on one scanner,
 * which reports byte ranges of the raw text; folding happens afterwards, range by range, so the
 * length limit applies to the unfolded bytes. Pure ASCII takes short cuts past ICU, while other
 * text goes through a case map kept per thread. Ill-formed bytes separate words, stop trimming,
 * and pass through whole-text lower-casing untouched.
 */
#include "search/analyser.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>

namespace nuvrel::search {
namespace {

// Number categories are tested apart because decimal digits and signs such as "½" are not
// alphabetic. Underscores and a combining acute accent are neither, so they end a word.
bool is_word_char(UChar32 c) {
    if (u_isUAlphabetic(c)) return true;
    switch (u_charType(c)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

struct CaseMapCloser {
    void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

// Opened on a thread's first non-ASCII text and closed when that thread ends. A failed open leaves
// null for the rest of the thread, and callers must check for it.
UCaseMap* root_case_map() {
    thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
    }();
    return map.get();
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Lower-cases valid UTF-8; invalid input is returned unchanged.
std::string lower_valid(std::string_view s) {
    if (s.empty()) return {};
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    UCaseMap* map = root_case_map();
    if (map == nullptr) return std::string(s);
    // Lower-casing can lengthen UTF-8: "İ" grows from 2 bytes to 3. The extra half plus 8 gives
    // that input 11 bytes, so the first attempt normally fits.
    std::string out(s.size() + s.size() / 2 + 8, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                         static_cast<int32_t>(s.size()), &status);
        // On overflow ICU still reports the full length needed, so the second attempt has a buffer
        // of the right size.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::string(s);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::string(s);
}

// lower_valid into `out`, reusing its room for ASCII, as most words are.
void lower_into(std::string& out, std::string_view s) {
    if (!is_ascii(s)) {
        out = lower_valid(s);
        return;
    }
    out.assign(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Calls `token(start, length)` for each maximal run of word characters no longer than the limit.
template <class Token>
void scan_tokens(std::string_view text, Token&& token) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t len = static_cast<int32_t>(text.size());
    int32_t i = 0;
    int32_t start = -1;
    // A negative `start` means no word is open, so repeated separators report nothing. A 40-byte
    // run is passed on; a 41-byte one vanishes whole.
    auto flush = [&](int32_t end) {
        if (start < 0) return;
        std::size_t n = static_cast<std::size_t>(end - start);
        if (n <= kMaxTokenBytes) token(static_cast<std::size_t>(start), n);
        start = -1;
    };
    while (i < len) {
        int32_t at = i;
        UChar32 c;
        // Must agree with is_word_char for ASCII, or words would be cut differently here. In "ab,
        // c" the comma flushes (0, 2), and the end of the text flushes (4, 1).
        if (s[i] < 0x80) {
            c = s[i++];
            bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (word) {
                if (start < 0) start = at;
            } else {
                flush(at);
            }
            continue;
        }
        U8_NEXT(s, i, len, c);
        // ICU's macro yields a negative value for ill-formed bytes, so the sign is tested before
        // any property lookup.
        if (c >= 0 && is_word_char(c)) {
            if (start < 0) start = at;
        } else {
            flush(at);
        }
    }
    // A word that reaches the end of the text has no separator after it to close it.
    flush(len);
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::vector<std::string> analyse_text(std::string_view text) {
    std::vector<std::string> tokens;
    scan_tokens(text, [&](std::size_t start, std::size_t n) { tokens.push_back(lower_valid(text.substr(start, n))); });
    return tokens;
}

void for_each_token(std::string_view text, const std::function<void(std::string_view)>& each) {
    std::string folded;
    // `folded` is overwritten for each token, so a callback that keeps a word must copy it.
    scan_tokens(text, [&](std::size_t start, std::size_t n) {
        lower_into(folded, text.substr(start, n));
        each(folded);
    });
}

std::string lowercase_text(std::string_view text) {
    // Fold each valid stretch separately so that stray bytes survive unchanged.
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t len = static_cast<int32_t>(text.size());
    std::string out;
    out.reserve(text.size());
    int32_t i = 0;
    int32_t run = 0;
    while (i < len) {
        int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        // With "AB", a stray 0xFF and "CD", this appends "ab" and the raw byte, then restarts the
        // stretch at offset 3.
        if (c < 0) {
            out += lower_valid(text.substr(static_cast<std::size_t>(run), static_cast<std::size_t>(at - run)));
            out.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
            run = i;
        }
    }
    // The last stretch, or the whole text if it was valid. Folding it in one piece keeps
    // context-dependent mappings, such as the Greek final sigma, correct.
    out += lower_valid(text.substr(static_cast<std::size_t>(run)));
    return out;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t len = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < len) {
        int32_t i = begin;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        // `begin` moves only past a confirmed white-space character, so the first other character
        // or ill-formed byte stays in the result.
        begin = i;
    }
    int32_t end = len;
    while (end > begin) {
        int32_t i = end;
        UChar32 c;
        // Stepping back is bounded by `begin`; text that is all white space skips this loop and
        // gives an empty view.
        U8_PREV(s, begin, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace nuvrel::search
