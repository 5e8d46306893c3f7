/*
 * Turns texts into YAML scalars, appending them to a caller's string in the least quoted style
 * that still reads back as the same text. Both entry points first scan the text once; the result,
 * together with the plain-scalar and core-schema tests, picks plain, single-quoted or
 * double-quoted form. Values with line feeds can also become literal blocks, which keys cannot.
 * The spelling tests err towards quoting, since needless quotes leave the text unchanged while a
 * missing pair could turn it into a number, a null or broken syntax.
 */
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "pages/yaml.hpp"

namespace nuvrel::pages::yaml {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// False for an empty text, so a bare prefix or sign does not count as a number.
bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

// Expects the sign already removed. A dot or an exponent is required: ".5", "1." and "1e5" pass,
// while "12" is left to the integer test, and "." and "1e" fail. The whole text must be consumed,
// so "1.2.3" stops at the second dot and fails.
bool is_float_form(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++int_digits;
    bool dot = false;
    if (i < n && s[i] == '.') {
        dot = true;
        ++i;
        while (i < n && is_digit(s[i])) ++i, ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < n && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    } else if (!dot) {
        return false;
    }
    return i == n;
}

// The end of the text counts as blank because a line end or the key's colon comes after it.
bool blank_or_end(std::string_view s, std::size_t i) {
    return i >= s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r';
}

// Whether a single-line text of printable characters may be written as a plain scalar in
// block context.
bool plain_allowed(std::string_view s) {
    if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
    // These open or close a document when they stand at the start of a line.
    if (s.starts_with("---") || s.starts_with("...")) return false;
    static constexpr std::string_view first_forbidden = "#,[]{}&*!|>'\"%@`";
    const char f = s.front();
    if (first_forbidden.find(f) != std::string_view::npos) return false;
    // Such a character is an indicator only before a blank: "-a" may stay plain, "- a" and a lone
    // "-" may not.
    if ((f == '?' || f == ':' || f == '-') && blank_or_end(s, 1)) return false;
    // Starts at 1 because the first character was judged above, which also makes s[i - 1] valid.
    // "a:b" and "a#b" pass; "a: b", "a:" and "a #b" would read as a mapping or a comment.
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == ':' && blank_or_end(s, i + 1)) return false;
        if (s[i] == '#' && s[i - 1] == ' ') return false;
    }
    return true;
}

void single_quoted(std::string& out, std::string_view s) {
    out.push_back('\'');
    for (char c : s) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    out.push_back('\'');
}

// The one style here that can escape, so it can carry control characters and line feeds on one
// line.
void double_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t c = base::utf8::next(s, i).value_or(base::utf8::kReplacement);
        // Each `continue` goes on to the next character of the loop. The line feed must be caught
        // here, since is_plain_printable accepts it and it would otherwise be written raw.
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case 0x00:
                out += "\\0";
                continue;
            case 0x07:
                out += "\\a";
                continue;
            case 0x08:
                out += "\\b";
                continue;
            case 0x09:
                out += "\\t";
                continue;
            case 0x0A:
                out += "\\n";
                continue;
            case 0x0B:
                out += "\\v";
                continue;
            case 0x0C:
                out += "\\f";
                continue;
            case 0x0D:
                out += "\\r";
                continue;
            case 0x1B:
                out += "\\e";
                continue;
            case 0x85:
                out += "\\N";
                continue;
            case 0x2028:
                out += "\\L";
                continue;
            case 0x2029:
                out += "\\P";
                continue;
            default:
                break;
        }
        if (is_plain_printable(c))
            out.append(s.substr(start, i - start));
        else if (c <= 0xFF)
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
        else if (c <= 0xFFFF)
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else
            out += fmt::format("\\U{:08X}", static_cast<unsigned>(c));
    }
    out.push_back('"');
}

// The flags are independent; a text with both a tab and a line feed sets both, and `specials` then
// wins.
struct Analysis {
    bool specials = false;  // needs double quotes
    bool line_feeds = false;
};

Analysis analyse(std::string_view s) {
    Analysis a;
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = base::utf8::next(s, i).value_or(base::utf8::kReplacement);
        if (c == '\n')
            a.line_feeds = true;
        else if (!is_plain_printable(c))
            a.specials = true;
    }
    return a;
}

// The order matters: single quotes have no escape for a control character and would fold a line
// feed, so those texts are taken out first. An empty text is quoted as '' because nothing at all
// would read as null.
void single_line(std::string& out, std::string_view s, const Analysis& a) {
    if (a.specials || a.line_feeds)
        double_quoted(out, s);
    else if (s.empty() || resolves_as_non_text(s) || !plain_allowed(s))
        single_quoted(out, s);
    else
        out.append(s);
}

}  // namespace

// libyaml's notion of a printable character; the line breaks of older YAML (NEL, LS, PS)
// are kept out so every reader sees the same text.
bool is_plain_printable(char32_t c) noexcept {
    // U+FEFF has to be named because it lies inside the range up to U+FFFD accepted below.
    if (c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
    // Tab is outside these ranges, so a text holding one ends up double-quoted. Line feed is
    // inside, so callers that treat it apart must test for it themselves.
    return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// `value` may be null, and is left untouched when the text is no boolean.
bool is_bool_spelling(std::string_view s, bool* value) noexcept {
    if (s == "true" || s == "True" || s == "TRUE") {
        if (value) *value = true;
        return true;
    }
    if (s == "false" || s == "False" || s == "FALSE") {
        if (value) *value = false;
        return true;
    }
    return false;
}

bool resolves_as_non_text(std::string_view s) noexcept {
    if (s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
    if (is_bool_spelling(s)) return true;
    std::string_view u = s;
    // One sign is dropped for all the number forms below, so "-12", "+0x1F" and "-.inf" are caught
    // by the same tests.
    if (!u.empty() && (u.front() == '+' || u.front() == '-')) u.remove_prefix(1);
    // Reached by an empty text or a lone sign; single_line deals with the empty one itself.
    if (u.empty()) return false;
    if (all_of(u, [](char c) { return is_digit(c); })) return true;
    // Needs at least one digit after the prefix: "0x1F" is a number, "0x" stays a text.
    if (u.size() > 2 && u[0] == '0') {
        const std::string_view rest = u.substr(2);
        if (u[1] == 'x' &&
            all_of(rest, [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }))
            return true;
        if (u[1] == 'o' && all_of(rest, [](char c) { return c >= '0' && c <= '7'; })) return true;
        if (u[1] == 'b' && all_of(rest, [](char c) { return c == '0' || c == '1'; })) return true;
    }
    if (is_float_form(u)) return true;
    if (u == ".inf" || u == ".Inf" || u == ".INF" || u == ".nan" || u == ".NaN" || u == ".NAN") return true;
    return false;
}

// A key holding line feeds comes out double-quoted with \n escapes, so it stays on one line.
void emit_key(std::string& out, std::string_view text) {
    single_line(out, text, analyse(text));
}

void emit_value(std::string& out, std::string_view text, std::size_t indent, bool* needs_final_break) {
    // Cleared before any return, so the caller does not see the result of an earlier value.
    if (needs_final_break) *needs_final_break = false;
    const Analysis a = analyse(text);
    // A literal block has no escapes, so special characters rule it out even when there are line
    // feeds.
    if (!a.line_feeds || a.specials) {
        single_line(out, text, a);
        out.push_back('\n');
        return;
    }
    // A literal block cannot start its first content line with a space (that would set the
    // indentation) and says nothing for a text of line feeds only.
    std::size_t trailing = 0;
    while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
    const std::string_view content = text.substr(0, text.size() - trailing);
    std::size_t first = 0;
    while (first < content.size() && content[first] == '\n') ++first;
    // `content` does not end in a line feed, so when it is not empty `first` stops on a real
    // character and the index is valid.
    if (content.empty() || content[first] == ' ') {
        double_quoted(out, text);
        out.push_back('\n');
        return;
    }
    // The header tells the reader how many final line feeds to keep: "a\nb" gets "|-" (none),
    // "a\n" gets "|" (one), "a\n\n" gets "|+" (all).
    out += trailing == 0 ? "|-\n" : trailing == 1 ? "|\n" : "|+\n";
    const std::string pad(indent + 2, ' ');
    std::size_t pos = 0;
    // The last line has no line feed in `content`; `nl` is then its size, and `pos` moves one past
    // it, ending the loop.
    while (pos <= content.size()) {
        std::size_t nl = content.find('\n', pos);
        if (nl == std::string_view::npos) nl = content.size();
        const std::string_view line = content.substr(pos, nl - pos);
        // Empty lines get no padding, which avoids trailing spaces and reads the same.
        if (!line.empty()) {
            out += pad;
            out.append(line);
        }
        out.push_back('\n');
        pos = nl + 1;
    }
    // Starts at 1 because the loop above already ended the last content line: "a\n\n" needs just
    // one more line feed here.
    for (std::size_t k = 1; k < trailing; ++k) out.push_back('\n');
    if (needs_final_break) *needs_final_break = trailing > 0;
}

}  // namespace nuvrel::pages::yaml
