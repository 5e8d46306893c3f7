/*
 * Decodes, checks, repairs, cuts and case-maps UTF-8 text. The decoding loops rest on one strict
 * decoder that reports how many bytes a good or bad sequence takes, so validation, error texts,
 * repair and counting agree on where sequences begin. It takes at least one byte each time, which
 * is what makes those loops end. Character properties come from ICU, with shortcuts for ASCII
 * white space, and case mapping of non-ASCII text goes through UTF-16 and back. The cutting and
 * trimming functions return views into the caller's bytes, which must outlive them.
 */
#include "base/utf8.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace nuvrel::base::utf8 {

namespace {

struct Step {
    char32_t cp = 0;
    std::size_t len = 0;  // bytes taken
    bool ok = false;
    bool incomplete = false;  // the text ends inside the sequence
};

bool cont(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Decodes one sequence at i, which must be below s.size(). On failure len covers the bytes that
// could still have begun a valid character, so the caller resumes at the first byte that did not
// fit.
Step step(std::string_view s, std::size_t i) noexcept {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char b0 = at(0);
    if (b0 < 0x80) return {b0, 1, true, false};
    // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF. These and
    // stray continuation bytes get width 0 and count as one bad byte.
    std::size_t width = (b0 >= 0xC2 && b0 <= 0xDF)   ? 2
                        : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
                        : (b0 >= 0xF0 && b0 <= 0xF4) ? 4
                                                     : 0;
    if (width == 0) return {0, 1, false, false};
    const std::size_t avail = s.size() - i;
    // Second byte: the allowed range depends on the first.
    if (avail < 2) return {0, avail, false, true};
    const unsigned char b1 = at(1);
    // E0 and F0 need a higher minimum to shut out overlong forms; ED stops at 9F to exclude
    // surrogates, and F4 at 8F to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0)
        lo = 0xA0;
    else if (b0 == 0xED)
        hi = 0x9F;
    else if (b0 == 0xF0)
        lo = 0x90;
    else if (b0 == 0xF4)
        hi = 0x8F;
    // Only the first byte is consumed: in E2 41 the 41 is then read as an "A" of its own.
    if (b1 < lo || b1 > hi) return {0, 1, false, false};
    for (std::size_t k = 2; k < width; ++k) {
        if (avail < k + 1) return {0, avail, false, true};
        // The k bytes before this one were a good prefix, so F0 9F 41 is an error of 2 bytes
        // followed by "A".
        if (!cont(at(k))) return {0, k, false, false};
    }
    // The mask keeps the first byte's payload, and each later byte adds six bits: E2 82 AC goes
    // 0x2, 0x82, 0x20AC.
    char32_t cp = b0 & (width == 2 ? 0x1F : width == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < width; ++k) cp = (cp << 6) | (at(k) & 0x3F);
    return {cp, width, true, false};
}

}  // namespace

std::optional<char32_t> next(std::string_view s, std::size_t& i) noexcept {
    auto st = step(s, i);
    i += st.len;
    if (!st.ok) return std::nullopt;
    return st.cp;
}

bool is_valid(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        // Eight ASCII bytes at a time: most texts are mostly ASCII.
        if (i + 8 <= bytes.size()) {
            std::uint64_t word;
            // memcpy allows a read at an unaligned address. The mask tests the top bit of all
            // eight bytes, so byte order does not matter.
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        auto st = step(bytes, i);
        if (!st.ok) return false;
        i += st.len;
    }
    return true;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    // The fast check first; the walk below only finds where a text it refused goes wrong.
    if (is_valid(bytes)) return std::nullopt;
    for (std::size_t i = 0; i < bytes.size();) {
        auto st = step(bytes, i);
        // Must be tested before ok, which is false for a cut-off sequence too. "ab" followed by E2
        // 82 is reported as incomplete from index 2.
        if (st.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        if (!st.ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", st.len, i);
        i += st.len;
    }
    return std::nullopt;
}

// Writes the shortest form for the size of cp, so U+03C2 becomes CF 82. The value is not checked;
// callers must pass a code point up to U+10FFFF that is not a surrogate.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80)
        out += static_cast<char>(cp);
    else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Good sequences are copied byte for byte. A bad one may grow, since U+FFFD takes three bytes,
    // so the reserved size is only a first estimate.
    for (std::size_t i = 0; i < bytes.size();) {
        auto st = step(bytes, i);
        if (st.ok)
            out.append(bytes.substr(i, st.len));
        else
            append(out, kReplacement);
        i += st.len;
    }
    return out;
}

std::size_t char_count(std::string_view s) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += step(s, i).len;
    return n;
}

std::string_view truncate(std::string_view s, std::size_t max_bytes) noexcept {
    if (s.size() <= max_bytes) return s;
    // s[end] is the first byte left out, and it exists because s is longer than max_bytes. For 61
    // C3 A9 cut at 2, s[2] is a continuation byte, so end drops to 1 and "a" remains.
    std::size_t end = max_bytes;
    // Back off over continuation bytes to the start of the character that was cut.
    while (end > 0 && cont(static_cast<unsigned char>(s[end]))) --end;
    return s.substr(0, end);
}

std::string_view take_chars(std::string_view s, std::size_t n) noexcept {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) i += step(s, i).len;
    return s.substr(0, i);
}

namespace {
// White_Space among the ASCII characters, without asking ICU.
bool ascii_white_space(unsigned char b) noexcept {
    return b == 0x20 || (b >= 0x09 && b <= 0x0D);
}
}  // namespace

bool is_white_space(char32_t c) noexcept {
    if (c < 0x80) return ascii_white_space(static_cast<unsigned char>(c));
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}
bool is_alphabetic(char32_t c) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
bool is_numeric(char32_t c) noexcept {
    auto t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t c) noexcept {
    return is_alphabetic(c) || is_numeric(c);
}
bool is_printable(char32_t c) noexcept {
    // The plain space has to be let through first, because its category, space separator, is
    // refused below.
    if (c == U' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return false;
        default:
            return true;
    }
}

std::string_view trim_start(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        if (const auto b = static_cast<unsigned char>(s[i]); b < 0x80) {
            if (!ascii_white_space(b)) break;
            ++i;
            continue;
        }
        // Decoding moves j only, so i stays in front of a character that is not white space or is
        // ill-formed.
        std::size_t j = i;
        auto c = next(s, j);
        if (!c || !is_white_space(*c)) break;
        i = j;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
    std::size_t end = s.size();
    while (end > 0) {
        if (const auto b = static_cast<unsigned char>(s[end - 1]); b < 0x80) {
            if (!ascii_white_space(b)) break;
            --end;
            continue;
        }
        std::size_t start = end - 1;
        while (start > 0 && cont(static_cast<unsigned char>(s[start]))) --start;
        // Decoding forward from the lead byte must land exactly on end. E3 80 80 (U+3000) does and
        // is trimmed; with one more 80 after it, j stops short and trimming ends.
        std::size_t j = start;
        auto c = next(s, j);
        if (!c || j != end || !is_white_space(*c)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept {
    return trim_end(trim_start(s));
}

namespace {

// UTF-16 never needs more units than UTF-8 has bytes, so the reserve is enough. U+1F600 leaves
// 0xF600 after the subtraction and becomes D83D DE00.
std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = next(s, i).value_or(kReplacement);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string from_utf16(const std::u16string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // A high surrogate is joined only with a low one right after it, and the extra ++i steps
        // over that second unit.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        append(out, c);
    }
    return out;
}

// Runs an ICU case function over s. The 16 spare units take mappings that lengthen the text, as
// "ß" to "SS" does. The empty locale name selects ICU's root locale, so the process locale has no
// effect.
template <class Fn>
std::string map_case(std::string_view s, Fn fn) {
    auto src = to_utf16(s);
    std::u16string dst(src.size() + 16, u'\0');
    UErrorCode ec = U_ZERO_ERROR;
    int32_t n = fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                   reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &ec);
    // On overflow ICU returns the length it needs, so one retry at that size is enough. The error
    // code must be reset first, as ICU functions do nothing when handed a failure.
    if (ec == U_BUFFER_OVERFLOW_ERROR) {
        dst.assign(static_cast<std::size_t>(n), u'\0');
        ec = U_ZERO_ERROR;
        n = fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
               reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &ec);
    }
    // If ICU fails for another reason, the text comes back unchanged.
    if (U_FAILURE(ec)) return std::string(s);
    dst.resize(static_cast<std::size_t>(n));
    return from_utf16(dst);
}

}  // namespace

std::string to_lower(std::string_view s) {
    bool ascii = true;
    // One non-ASCII byte sends the whole text to ICU; pure ASCII skips the UTF-16 round trip.
    for (unsigned char c : s) ascii &= c < 0x80;
    if (ascii) {
        std::string out(s);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return map_case(s, &u_strToLower);
}

std::string to_upper(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s) ascii &= c < 0x80;
    if (ascii) {
        std::string out(s);
        for (auto& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    return map_case(s, &u_strToUpper);
}

}  // namespace nuvrel::base::utf8
