#include "base/json_text.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.hpp"

namespace nuvrel::base::json {

namespace {

template <class J>
std::string replacing_dump(const J& j, int indent) {
    return j.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace

std::string compact(const nlohmann::json& j) {
    return replacing_dump(j, -1);
}
std::string compact(const nlohmann::ordered_json& j) {
    return replacing_dump(j, -1);
}
std::string pretty(const nlohmann::json& j) {
    return replacing_dump(j, 2);
}
std::string pretty(const nlohmann::ordered_json& j) {
    return replacing_dump(j, 2);
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero when a byte of `w` is zero (possibly also when one is not, never the other way).
constexpr std::uint64_t zero_byte_in(std::uint64_t w) noexcept {
    return (w - kOnes) & ~w & kHighs;
}

// Nonzero when one of eight bytes needs more than copying: below 0x20, above 0x7e, a quote or a
// backslash. It may flag a word that has none, which is then looked at byte by byte.
constexpr std::uint64_t needs_escape_in(std::uint64_t w) noexcept {
    return (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | zero_byte_in(w ^ (kOnes * 0x22)) |
           zero_byte_in(w ^ (kOnes * 0x5c)) | zero_byte_in(w ^ (kOnes * 0x7f));
}

// Nonzero when one of eight bytes is below 0x20, a quote or a backslash (possibly also when none
// is, never the other way).
constexpr std::uint64_t needs_quoting_in(std::uint64_t w) noexcept {
    return ((w - kOnes * 0x20) & ~w & kHighs) | zero_byte_in(w ^ (kOnes * 0x22)) | zero_byte_in(w ^ (kOnes * 0x5c));
}

constexpr bool needs_escape(char c) noexcept {
    return c < 0x20 || c > 0x7e || c == '"' || c == '\\';
}

// Printable ASCII without a quote or a backslash: eight bytes at a time, most texts being such.
bool writes_as_is(std::string_view s) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, sizeof w);
        if (needs_escape_in(w))
            for (std::size_t k = i; k < i + 8; ++k)
                if (needs_escape(s[k])) return false;
    }
    for (; i < s.size(); ++i)
        if (needs_escape(s[i])) return false;
    return true;
}

constexpr bool needs_quoting(unsigned char c) noexcept {
    return c < 0x20 || c == '"' || c == '\\';
}

// Where the first byte from `i` on that is below 0x20, a quote or a backslash lies (the size when
// none does): sixteen bytes at a time where the machine compares so many at once, else eight.
std::size_t next_to_quote(std::string_view s, std::size_t i) noexcept {
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi8(0x1f);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; i + 16 <= s.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        // Unsigned: a byte is at most 0x1f when the smaller of it and 0x1f is itself.
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, low), v),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, sizeof w);
        if (needs_quoting_in(w))
            for (std::size_t k = i; k < i + 8; ++k)
                if (needs_quoting(static_cast<unsigned char>(s[k]))) return k;
    }
    for (; i < s.size(); ++i)
        if (needs_quoting(static_cast<unsigned char>(s[i]))) return i;
    return s.size();
}

}  // namespace

void append_quoted_bytes(std::string& out, std::string_view s) {
    constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the bytes not yet written
    for (std::size_t i = next_to_quote(s, 0); i < s.size(); i = next_to_quote(s, i + 1)) {
        const auto c = static_cast<unsigned char>(s[i]);
        out.append(s.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
        }
    }
    out.append(s.data() + plain, s.size() - plain);
    out += '"';
}

void append_json_string(std::string& out, std::string_view s) {
    // Printable ASCII without a quote or a backslash is written as it is.
    if (writes_as_is(s)) {
        out += '"';
        out += s;
        out += '"';
        return;
    }
    // Only bytes that are not UTF-8 need the dump's own replacing.
    if (utf8::is_valid(s)) return append_quoted_bytes(out, s);
    out += compact(nlohmann::ordered_json(s));
}

void append_json_number(std::string& out, std::uint64_t n) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, end);
}

}  // namespace nuvrel::base::json
