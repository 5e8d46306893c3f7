/*
 * Parses JSON text into a tree of Values and reads typed records out of that tree, reporting
 * faults as a message with a position. A Parser goes over the bytes once and stamps each value
 * with where it began and ended; the typed readers later place their errors by these spans.
 * ParseOptions selects a second dialect that differs in error wording, error position, depth limit
 * and the moment UTF-8 is checked, and can keep numbers as their digits. An ObjectReader is given
 * its fields one by one, gathers what goes wrong, and its finish() picks the single error to
 * report, so that call comes last.
 */
#include "base/json.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/expected.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace nuvrel::base::json {

// ---- values ---------------------------------------------------------------------------------

Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.b_ = b;
    return v;
}
Value Value::unsigned_integer(std::uint64_t u) {
    Value v;
    v.kind_ = Kind::Unsigned;
    v.u_ = u;
    return v;
}
// Zero and above become Unsigned, so a Signed value made here is negative. read_unsigned and
// read_signed rely on this: one refuses Signed outright, the other checks it against the minimum
// only.
Value Value::signed_integer(std::int64_t i) {
    if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
    Value v;
    v.kind_ = Kind::Signed;
    v.i_ = i;
    return v;
}
Value Value::floating(double d) {
    Value v;
    v.kind_ = Kind::Float;
    v.d_ = d;
    return v;
}
// The digits are kept in s_ without a check, so a number too wide for 64 bits or with trailing
// zeros survives as written. They are converted only when a reader asks for a number.
Value Value::number(std::string as_written) {
    Value v;
    v.kind_ = Kind::Number;
    v.s_ = std::move(as_written);
    return v;
}
Value Value::string(std::string s) {
    Value v;
    v.kind_ = Kind::String;
    v.s_ = std::move(s);
    return v;
}
Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}
// Members keep the order given, and repeated keys stay in the list; what a repeat means is decided
// by whoever looks the key up.
Value Value::object(std::vector<Member> members) {
    Value v;
    v.kind_ = Kind::Object;
    v.members_ = std::move(members);
    return v;
}

namespace {

// strtod as in the "C" locale: a window's toolkit may have set a locale with a decimal comma.
double c_strtod(const std::string& text) {
    // Made on the first call and kept for the life of the process; the language makes this
    // initialisation safe between threads.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return ::strtod_l(text.c_str(), nullptr, c_locale);
}

// Tells integers from floats by form, not by value: "1.0" and "1e2" both count as floats. The text
// must already be a number, as nothing else is checked.
bool is_integer_text(std::string_view t) {
    return t.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

// Integers beyond 2^53 may be rounded, since a double cannot hold each of them exactly.
double Value::as_double() const noexcept {
    switch (kind_) {
        case Kind::Unsigned:
            return static_cast<double>(u_);
        case Kind::Signed:
            return static_cast<double>(i_);
        case Kind::Number:
            return c_strtod(s_);
        default:
            return d_;
    }
}

// Searches from the back, so the last of several equal keys wins: {"a":1,"a":2} gives 2. The
// pointer leads into this value's own members and is null when the key is absent.
const Value* Value::find(std::string_view key) const noexcept {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

// Shortest round-trip digits with any exponent written out ("1e20" as "100000000000000000000").
std::string plain_decimal(double v) {
    // fmt gives the shortest digits that read back as v, but writes very large and very small
    // values with an exponent, as in "1e+20".
    std::string s = fmt::format("{}", v);
    auto e = s.find_first_of("eE");
    if (e == std::string::npos) return s;
    int exp = std::stoi(s.substr(e + 1));
    std::string mant = s.substr(0, e);
    bool neg = !mant.empty() && mant[0] == '-';
    // The sign comes off so that the point is counted over digits alone; it is put back at the
    // end.
    if (neg) mant.erase(0, 1);
    std::string digits;
    int point = 0;  // position of the decimal point within digits
    auto dot = mant.find('.');
    if (dot == std::string::npos) {
        digits = mant;
        point = static_cast<int>(mant.size());
    } else {
        digits = mant.substr(0, dot) + mant.substr(dot + 1);
        point = static_cast<int>(dot);
    }
    // The exponent moves the point. "1.5e-07" has digits "15" and point 1 - 7 = -6, which gives
    // "0.", six zeros and "15". "1e+20" has digit "1" and point 1 + 20 = 21, which gives the 1 and
    // 20 zeros.
    point += exp;
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return neg ? "-" + out : out;
}

// Covers the escapes that stand for one fixed character. The letter u also gives nullopt, so
// parse_string must handle it before it calls an escape invalid.
std::optional<char> escaped_char(char letter) noexcept {
    switch (letter) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case '/':
            return '/';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return std::nullopt;
    }
}

std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string s = plain_decimal(d);
    // Keeps a whole float apart from an integer in messages: 1.0 is printed by fmt as "1" and
    // becomes "1.0".
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

namespace {

// A string quoted with escapes for quotes, backslashes and control characters.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += "\"";
    return out;
}

}  // namespace

std::string describe(const Found& found) {
    switch (found.kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return found.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned:
        case Kind::Signed:
            return fmt::format("integer `{}`", found.text);
        case Kind::Float:
            return fmt::format("floating point `{}`", found.text);
        // Value::found turns this kind into Unsigned or Float beforehand; a Found built with
        // Kind::Number is sorted by its digits here.
        case Kind::Number:
            return fmt::format("{} `{}`", is_integer_text(found.text) ? "integer" : "floating point", found.text);
        case Kind::String:
            return "string " + debug_quoted(found.text);
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    // Each case above returns, so only a kind not listed there gets here.
    return "null";
}

std::string invalid_type_message(const Found& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

// Captures the kind and a printable text of the value, so the message can be made without the
// Value itself. Numbers are formatted here; arrays and objects carry no text, as describe names
// only their kind.
Found Value::found() const {
    switch (kind_) {
        case Kind::Unsigned:
            return {kind_, fmt::format("{}", u_)};
        case Kind::Signed:
            return {kind_, fmt::format("{}", i_)};
        case Kind::Float:
            return {kind_, float_text(d_)};
        case Kind::Number:
            // A negative integer such as "-5" is labelled Unsigned as well; describe words both
            // integer kinds alike and prints the digits, so the message still reads "integer
            // `-5`".
            return {is_integer_text(s_) ? Kind::Unsigned : Kind::Float, s_};
        case Kind::String:
            return {kind_, s_};
        default:
            return {kind_, {}, b_};
    }
}

std::string Value::unexpected() const {
    return describe(found());
}

std::string JsonError::to_string() const {
    if (pos.line == 0) return message;
    return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

namespace {
// Type errors of arrays and objects are placed before the value, others after it.
Position error_pos(const Value& v) {
    return (v.kind() == Kind::Array || v.kind() == Kind::Object) ? v.begin() : v.end();
}

// What a record's array form lacks: "expected struct X with 3 elements".
std::string elements_text(std::string_view expecting, std::size_t fields) {
    return fmt::format("expected {} with {} element{}", expecting, fields, fields == 1 ? "" : "s");
}
}  // namespace

JsonError invalid_type(const Value& v, std::string_view expected) {
    return JsonError{invalid_type_message(v.found(), expected), error_pos(v)};
}

JsonError invalid_value(const Value& v, std::string_view expected) {
    return JsonError{fmt::format("invalid value: {}, expected {}", v.unexpected(), expected), error_pos(v)};
}

// Expects a string value, whose text is quoted in the message. The wording follows the number of
// variants: "`a`", "`a` or `b`", then "one of `a`, `b`, `c`".
JsonError unknown_variant(const Value& v, const std::vector<std::string_view>& variants) {
    std::string expected;
    if (variants.empty()) {
        expected = "there are no variants";
        return JsonError{fmt::format("unknown variant `{}`, {}", v.as_string(), expected), v.end()};
    }
    if (variants.size() == 1)
        expected = fmt::format("`{}`", variants[0]);
    else if (variants.size() == 2)
        expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
    else {
        expected = "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i) expected += ", ";
            expected += fmt::format("`{}`", variants[i]);
        }
    }
    return JsonError{fmt::format("unknown variant `{}`, expected {}", v.as_string(), expected), v.end()};
}

JsonError custom_error(const Value& v, std::string message) {
    return JsonError{std::move(message), v.end()};
}

// Complains only about an array with too few elements: two where three are needed gives "invalid
// length 2, expected ... with 3 elements". Longer arrays and other kinds give nullopt and are left
// to the caller's other checks.
std::optional<JsonError> short_sequence(const Value& v, std::size_t fields, std::string_view expecting) {
    if (v.kind() != Kind::Array || v.items().size() >= fields) return std::nullopt;
    return JsonError{fmt::format("invalid length {}, {}", v.items().size(), elements_text(expecting, fields)), v.end()};
}

// The result is the index into `variants`, so the order of that list is part of the contract with
// the caller. Matching is exact, including case.
std::expected<std::size_t, JsonError> read_variant(const Value& v, const std::vector<std::string_view>& variants) {
    if (v.kind() != Kind::String) {
        // A value with no position did not get a span from the parser, so its error is worded by
        // type instead of by place.
        if (v.begin().line == 0) return std::unexpected(invalid_type(v, "string or map"));
        // begin() counts the bytes before the value on its line; one more names the value's first
        // byte, as peek_pos does.
        return std::unexpected(JsonError{"expected value", Position{v.begin().line, v.begin().column + 1}});
    }
    for (std::size_t i = 0; i < variants.size(); ++i)
        if (variants[i] == v.as_string()) return i;
    return std::unexpected(unknown_variant(v, variants));
}

// ---- parser ---------------------------------------------------------------------------------

namespace {

// Bounds the recursion, and with it the stack used by nested input. The outermost value has depth
// 0. Record syntax refuses a value at depth 129 whatever its kind; otherwise an array or object at
// depth 127 is refused, so 127 of them may nest.
constexpr int kMaxDepth = 128;

// A recursive-descent parser with one cursor that never moves back; the first fault ends the
// parse. value() is called first, then trailing() to see what follows it.
class Parser {
public:
    Parser(std::string_view t, ParseOptions o) : t_(t), o_(o) {}

    std::expected<Value, JsonError> value() {
        skip_ws();
        return parse_value(0);
    }

    // After the value: only white space may follow.
    std::optional<JsonError> trailing() {
        skip_ws();
        if (i_ < t_.size()) return peek_error("trailing characters");
        return std::nullopt;
    }

private:
    bool at_end() const { return i_ >= t_.size(); }
    char peek() const { return t_[i_]; }
    // The cursor moves only here, so the line count and line start stay right. Must not be called
    // at the end of the text, as it reads the current byte.
    void bump() {
        if (t_[i_] == '\n') {
            ++line_;
            line_start_ = i_ + 1;
        }
        ++i_;
    }
    // The column is the number of bytes already consumed on this line, not of characters. In "1 x"
    // with the cursor before x it is 2.
    Position pos() const { return Position{line_, i_ - line_start_}; }
    // Names the byte about to be read instead: 3 for the x in "1 x". The min keeps the column from
    // passing the end of the text.
    Position peek_pos() const { return Position{line_, std::min(i_ + 1, t_.size()) - line_start_}; }
    std::unexpected<JsonError> error(std::string m) const { return std::unexpected(JsonError{std::move(m), pos()}); }
    JsonError peek_error(std::string m) const { return JsonError{std::move(m), peek_pos()}; }
    std::unexpected<JsonError> peek_fail(std::string m) const { return std::unexpected(peek_error(std::move(m))); }

    void skip_ws() {
        while (!at_end()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                bump();
            else
                break;
        }
    }

    // Has to run straight after the value's last byte, before any white space is skipped, because
    // the cursor is taken as the value's end.
    std::expected<Value, JsonError> finish(Value v, Position begin) {
        v.set_span(begin, pos());
        return v;
    }

    // The caller has skipped white space, so the cursor stands on the value's first byte. That
    // byte alone decides the kind.
    std::expected<Value, JsonError> parse_value(int depth) {
        if (o_.record_syntax && depth > kMaxDepth) return error("recursion limit exceeded");
        if (at_end()) return peek_fail("EOF while parsing a value");
        const Position begin = pos();
        switch (peek()) {
            case 'n':
                bump();
                NUVREL_CHECK(ident("ull"));
                return finish(Value::null(), begin);
            case 't':
                bump();
                NUVREL_CHECK(ident("rue"));
                return finish(Value::boolean(true), begin);
            case 'f':
                bump();
                NUVREL_CHECK(ident("alse"));
                return finish(Value::boolean(false), begin);
            case '"': {
                bump();
                auto s = parse_string();
                NUVREL_CHECK(s);
                return finish(Value::string(std::move(*s)), begin);
            }
            case '[':
                return parse_array(depth, begin);
            case '{':
                return parse_object(depth, begin);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    auto n = parse_number();
                    if (!n) return n;
                    return finish(std::move(*n), begin);
                }
                return peek_fail("expected value");
        }
    }

    // Matches the rest of a literal whose first letter is consumed. Each byte is consumed before
    // it is compared, so the error lies just after the wrong one. What follows is not checked:
    // "nullx" passes here and fails on its x afterwards.
    std::expected<void, JsonError> ident(std::string_view rest) {
        for (char want : rest) {
            if (at_end()) return error("EOF while parsing a value");
            char c = peek();
            bump();
            if (c != want) return error("expected ident");
        }
        return {};
    }

    bool at_digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

    std::expected<Value, JsonError> parse_number() {
        // The record files name a fault before the offending character, and an invalid number
        // also where the text ends early.
        const bool rec = o_.record_syntax;
        const auto fault_here = [&](bool eof) {
            if (rec) return error("invalid number");
            return eof ? peek_fail("EOF while parsing a value") : peek_fail("invalid number");
        };
        // The grammar is checked byte by byte first and the token converted afterwards, because
        // from_chars alone would accept forms that JSON forbids, such as leading zeros.
        const std::size_t start = i_;
        bool neg = false;
        if (peek() == '-') {
            neg = true;
            bump();
        }
        if (at_end()) return error(rec ? "EOF while parsing a value" : "invalid number");
        char c = peek();
        if (c < '0' || c > '9') {
            // Consuming the offending byte moves the reported column past it; record syntax
            // reports the column before it.
            if (!rec) bump();
            return error("invalid number");
        }
        bump();
        // A leading zero must stand alone: "0" and "0.5" are fine, "01" is refused.
        if (c == '0' && at_digit()) return fault_here(false);
        while (at_digit()) bump();
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            bump();
            if (!at_digit()) return fault_here(at_end());
            while (at_digit()) bump();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            bump();
            if (!at_end() && (peek() == '+' || peek() == '-')) bump();
            if (at_end()) return error(rec ? "invalid number" : "EOF while parsing a value");
            if (!at_digit()) {
                if (!rec) bump();
                return error("invalid number");
            }
            while (at_digit()) bump();
        }
        const std::string_view tok = t_.substr(start, i_ - start);
        // Returned before any conversion, so no range is checked here; "1e400" is accepted in this
        // mode and judged by the typed readers.
        if (o_.numbers_as_written) return Value::number(std::string(tok));
        if (!is_float) {
            if (neg) {
                std::int64_t v = 0;
                auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
                // "-0" is the float negative zero.
                if (ec == std::errc() && p == tok.data() + tok.size())
                    return v == 0 ? Value::floating(-0.0) : Value::signed_integer(v);
            } else {
                std::uint64_t v = 0;
                auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
                if (ec == std::errc() && p == tok.data() + tok.size()) return Value::unsigned_integer(v);
            }
            // Too wide for 64 bits: held as a float.
        }
        // Also takes integers that did not fit: 18446744073709551616, one above the unsigned
        // maximum, becomes the double 18446744073709551616.0.
        double d = 0;
        auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), d);
        // from_chars reports overflow and underflow with the same code and leaves d unset, so
        // strtod is asked which it was: "1e400" gives infinity and fails, "-1e-400" becomes -0.0.
        if (ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow is refused.
            double v = c_strtod(std::string(tok));
            if (std::isinf(v)) return error("number out of range");
            return Value::floating(neg ? -0.0 : 0.0);
        }
        if (ec != std::errc() || std::isinf(d)) return error("number out of range");
        return Value::floating(d);
    }

    std::expected<std::uint32_t, JsonError> hex4() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return error("EOF while parsing a string");
            int h = hex_digit(peek());
            bump();
            if (h < 0) return error("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(h);
        }
        return v;
    }

    // Length of a well-formed UTF-8 sequence at i_, or 0.
    std::size_t utf8_len() const {
        // Reads bytes relative to the cursor, so at least one must be left; the length test below
        // comes before any later byte is read.
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(t_[i_ + k]); };
        unsigned char c = b(0);
        std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        // Refuses stray continuation bytes, the leads 0xC0 and 0xC1 that could only encode ASCII
        // in two bytes, leads beyond 0xF4, and a sequence cut off by the end of the text.
        if (n == 0 || c > 0xF4 || c < 0xC2 || i_ + n > t_.size()) return 0;
        for (std::size_t k = 1; k < n; ++k)
            if ((b(k) & 0xC0) != 0x80) return 0;
        // The second byte rules out overlong forms after 0xE0 and surrogates after 0xED; the next
        // line does the same for overlong forms after 0xF0 and code points above U+10FFFF after
        // 0xF4.
        if (n == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))) return 0;
        if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
        return n;
    }

    // After the opening quote.
    std::expected<std::string, JsonError> parse_string() {
        std::string out;
        for (;;) {
            if (at_end()) return error("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                bump();
                // Record syntax lets raw bytes through and checks the whole string once here, so
                // bad UTF-8 is reported after the closing quote. The other dialect reports it at
                // the sequence itself.
                if (o_.record_syntax && !utf8::is_valid(out)) return error("invalid unicode code point");
                return out;
            }
            if (c == '\\') {
                bump();
                if (at_end()) return error("EOF while parsing a string");
                char e = peek();
                bump();
                if (auto plain = escaped_char(e)) {
                    out += *plain;
                    continue;
                }
                switch (e) {
                    case 'u': {
                        auto cp = hex4();
                        NUVREL_CHECK(cp);
                        std::uint32_t v = *cp;
                        // A low surrogate may only come second in a pair, so one met first is
                        // refused.
                        if (v >= 0xDC00 && v <= 0xDFFF) return error("lone leading surrogate in hex escape");
                        if (v >= 0xD800 && v <= 0xDBFF) {
                            // The two bytes are tested together before any is consumed, so text
                            // that ends here is reported as a bad escape, not as an early end, and
                            // the position stays before them. substr is valid even with the cursor
                            // at the end.
                            if (o_.record_syntax && t_.substr(i_, 2) != "\\u")
                                return error("unexpected end of hex escape");
                            if (at_end()) return error("EOF while parsing a string");
                            if (peek() != '\\') return error("unexpected end of hex escape");
                            bump();
                            if (at_end()) return error("EOF while parsing a string");
                            if (peek() != 'u') return error("unexpected end of hex escape");
                            bump();
                            auto lo = hex4();
                            NUVREL_CHECK(lo);
                            if (*lo < 0xDC00 || *lo > 0xDFFF) return error("lone leading surrogate in hex escape");
                            v = 0x10000 + ((v - 0xD800) << 10) + (*lo - 0xDC00);
                        }
                        utf8::append(out, static_cast<char32_t>(v));
                        break;
                    }
                    default:
                        return error("invalid escape");
                }
                continue;
            }
            // Raw control characters, line breaks included, must be written as escapes in both
            // dialects.
            if (c < 0x20) {
                bump();
                return error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c < 0x80 || o_.record_syntax) {
                out += static_cast<char>(c);
                bump();
                continue;
            }
            std::size_t n = utf8_len();
            if (n == 0) {
                bump();
                return error("invalid unicode code point");
            }
            // The sequence is copied whole before the cursor moves, since bump changes the i_ it
            // starts from.
            out.append(t_.substr(i_, n));
            for (std::size_t k = 0; k < n; ++k) bump();
        }
    }

    std::expected<Value, JsonError> parse_array(int depth, Position begin) {
        // Tested before the bracket is consumed, so the error names the bracket that goes one
        // level too deep.
        if (!o_.record_syntax && depth + 1 >= kMaxDepth) return peek_fail("recursion limit exceeded");
        bump();  // [
        std::vector<Value> items;
        bool first = true;
        for (;;) {
            skip_ws();
            if (at_end()) {
                // The record files' reader looks for a first element, so its depth is counted first.
                if (first && o_.record_syntax) return parse_value(depth + 1);
                return peek_fail("EOF while parsing a list");
            }
            if (peek() == ']') {
                bump();
                return finish(Value::array(std::move(items)), begin);
            }
            // From the second round on, a comma must stand before the next element. A closing
            // bracket after the comma gets its own error, because the check for it at the top of
            // the loop ran before the comma.
            if (!first) {
                if (peek() != ',') return peek_fail("expected `,` or `]`");
                bump();
                skip_ws();
                if (at_end()) return peek_fail("EOF while parsing a value");
                if (peek() == ']') return peek_fail(o_.record_syntax ? "expected value" : "trailing comma");
            }
            first = false;
            auto v = parse_value(depth + 1);
            // The inner error is passed up unchanged, so its position is that of the innermost
            // fault.
            if (!v) return v;
            items.push_back(std::move(*v));
        }
    }

    std::expected<Value, JsonError> parse_object(int depth, Position begin) {
        if (!o_.record_syntax && depth + 1 >= kMaxDepth) return peek_fail("recursion limit exceeded");
        bump();  // {
        std::vector<Member> members;
        bool first = true;
        for (;;) {
            skip_ws();
            if (at_end()) return peek_fail("EOF while parsing an object");
            if (peek() == '}') {
                bump();
                return finish(Value::object(std::move(members)), begin);
            }
            if (!first) {
                if (peek() != ',') return peek_fail("expected `,` or `}`");
                bump();
                skip_ws();
                if (at_end())
                    return peek_fail(o_.record_syntax ? "EOF while parsing an object" : "EOF while parsing a value");
                if (peek() == '}') return peek_fail(o_.record_syntax ? "key must be a string" : "trailing comma");
            }
            first = false;
            // The cursor is on a byte here: the end of the text was ruled out at the top of the
            // loop, and again after a comma.
            if (peek() != '"') return peek_fail("key must be a string");
            bump();
            auto key = parse_string();
            NUVREL_CHECK(key);
            // Taken before white space is skipped, just after the key's closing quote;
            // ObjectReader places its duplicate field error there.
            Position key_end = pos();
            skip_ws();
            if (at_end()) return peek_fail("EOF while parsing an object");
            if (peek() != ':') return peek_fail("expected `:`");
            bump();
            skip_ws();
            auto v = parse_value(depth + 1);
            if (!v) return v;
            // Repeated keys are not refused while parsing. Value::find then takes the last,
            // whereas ObjectReader::field reports the second as an error.
            members.push_back(Member{std::move(*key), std::move(*v), key_end});
        }
    }

    // Only a view: the text must outlive the parser. The Values own copies of their strings and do
    // not need it.
    std::string_view t_;
    ParseOptions o_;
    // Index of the next unread byte; it never passes t_.size(), which the substr calls above
    // depend on.
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    // Index of the first byte of the current line, from which columns are counted.
    std::size_t line_start_ = 0;
};

}  // namespace

std::expected<Document, JsonError> parse_value_prefix(std::string_view text, std::optional<JsonError>& trailing) {
    // Parses with the default options. Text after the value is no failure here: the value is
    // returned and `trailing` says what was found, or is emptied if nothing follows. When the
    // value itself fails, `trailing` is left as it was.
    Parser p(text, {});
    auto v = p.value();
    NUVREL_CHECK(v);
    trailing = p.trailing();
    return Document(std::move(*v));
}

std::expected<Document, JsonError> parse(std::string_view text, ParseOptions options) {
    Parser p(text, options);
    auto v = p.value();
    NUVREL_CHECK(v);
    // Here, unlike in parse_value_prefix, anything but white space after the value discards it.
    if (auto trailing = p.trailing()) return std::unexpected(*trailing);
    return Document(std::move(*v));
}

// ---- typed reading --------------------------------------------------------------------------

std::expected<bool, JsonError> ValueReader<bool>::read(const Value& v) {
    if (v.kind() != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
    return v.as_bool();
}

std::expected<std::string, JsonError> ValueReader<std::string>::read(const Value& v) {
    if (v.kind() != Kind::String) return std::unexpected(invalid_type(v, "a string"));
    return v.as_string();
}

std::expected<double, JsonError> ValueReader<double>::read(const Value& v) {
    // Integers are accepted where a double is wanted, so 3 reads as 3.0; strings holding digits
    // are not.
    if (v.kind() != Kind::Unsigned && v.kind() != Kind::Signed && v.kind() != Kind::Float && v.kind() != Kind::Number)
        return std::unexpected(invalid_type(v, "f64"));
    return v.as_double();
}

namespace detail {

// `max` is the limit of the narrower target type and `name` its name in messages. With a maximum
// of 255, 300 is an invalid value, while "1.0" kept as written is an invalid type, although it is
// whole.
std::expected<std::uint64_t, JsonError> read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
    switch (v.kind()) {
        case Kind::Unsigned:
            if (v.as_u64() > max) return std::unexpected(invalid_value(v, name));
            return v.as_u64();
        case Kind::Signed:
            return std::unexpected(invalid_value(v, name));
        case Kind::Number: {
            const std::string& t = v.number_text();
            if (!is_integer_text(t)) return std::unexpected(invalid_type(v, name));
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
            // A minus sign, a width beyond 64 bits or beyond the type: a value out of range.
            if (ec != std::errc() || p != t.data() + t.size() || n > max)
                return std::unexpected(invalid_value(v, name));
            return n;
        }
        default:
            return std::unexpected(invalid_type(v, name));
    }
}

// `max` must not be negative, as it is compared as an unsigned number. With a range of -128 to
// 127, 200 fails against the maximum and -200 against the minimum.
std::expected<std::int64_t, JsonError> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                                   std::string_view name) {
    switch (v.kind()) {
        case Kind::Unsigned:
            if (v.as_u64() > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(v, name));
            return static_cast<std::int64_t>(v.as_u64());
        case Kind::Signed:
            if (v.as_i64() < min) return std::unexpected(invalid_value(v, name));
            return v.as_i64();
        case Kind::Number: {
            const std::string& t = v.number_text();
            if (!is_integer_text(t)) return std::unexpected(invalid_type(v, name));
            std::int64_t n = 0;
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
            if (ec != std::errc() || p != t.data() + t.size() || n < min || n > max)
                return std::unexpected(invalid_value(v, name));
            return n;
        }
        default:
            return std::unexpected(invalid_type(v, name));
    }
}

}  // namespace detail

ObjectReader::ObjectReader(const Value& v, std::string expecting, bool allow_sequence)
    : v_(v), expecting_(std::move(expecting)) {
    // An array stands for a record by position where that is allowed. Anything else but an object
    // is remembered in fatal_ instead of reported at once; the field() calls then do nothing and
    // finish() returns it.
    if (v.kind() == Kind::Array && allow_sequence)
        sequence_ = true;
    else if (v.kind() != Kind::Object)
        fatal_ = invalid_type(v, expecting_);
}

// Keeps the error that comes first in the text, although fields are read in the order of the
// calls. If `a` is asked for first but a bad `b` stands before a bad `a`, the errors arrive as
// orders 1 and 0, and 0 replaces 1. On a tie the earlier note stays.
void ObjectReader::note(std::size_t order, JsonError e) {
    if (!first_ || order < first_->first) first_ = std::make_pair(order, std::move(e));
}

void ObjectReader::field(Aliased names, bool required,
                         const std::function<std::optional<JsonError>(const Value&)>& read) {
    const std::string_view key = names.name;
    // Counted on each call, even after a fatal error or for an absent field: in the array form the
    // count is the element's position, so the order of the field() calls must match the array.
    const std::size_t index = fields_++;
    last_present_ = false;
    if (fatal_) return;
    if (sequence_) {
        if (index >= v_.items().size()) {
            // Only the first missing element is kept, and without the expected count, which is not
            // known until all fields have been asked for; finish() adds it.
            if (required && !missing_) missing_ = JsonError{fmt::format("invalid length {}", index), v_.end()};
            return;
        }
        last_present_ = true;
        if (auto e = read(v_.items()[index])) note(index, std::move(*e));
        return;
    }
    const auto& members = v_.members();
    std::size_t found = 0;
    for (std::size_t m = 0; m < members.size(); ++m) {
        // A name and its alias are the same field, so an object that has both counts as a
        // duplicate, reported under the main name.
        if (members[m].key != key && (names.alias.empty() || members[m].key != names.alias)) continue;
        // The value is read from the first occurrence only; a second one is an error and ends the
        // search.
        if (++found == 1) {
            last_present_ = true;
            if (auto e = read(members[m].value)) note(m, std::move(*e));
        } else {
            note(m, JsonError{fmt::format("duplicate field `{}`", key), members[m].key_end});
            break;
        }
    }
    // Kept apart from the noted errors because a missing field has no place in the text; it is
    // reported only if no present field was bad.
    if (found == 0 && required && !missing_) missing_ = JsonError{fmt::format("missing field `{}`", key), v_.end()};
}

std::expected<void, JsonError> ObjectReader::finish() {
    // The order of these checks sets which error wins: a wrong kind, then the earliest bad or
    // duplicate field, then a missing one, then extra elements.
    if (fatal_) return std::unexpected(*fatal_);
    if (first_) return std::unexpected(first_->second);
    if (missing_) {
        if (sequence_) {
            // Now fields_ is complete: an array of two for a record of three gives "invalid length
            // 2, expected struct X with 3 elements".
            missing_->message += ", " + elements_text(expecting_, fields_);
        }
        return std::unexpected(*missing_);
    }
    // Only the array form refuses extras, pointing at the first byte of the first one. Object
    // members that no field() call asked for are ignored.
    if (sequence_ && v_.items().size() > fields_) {
        const auto& extra = v_.items()[fields_];
        return std::unexpected(
            JsonError{"trailing characters", Position{extra.begin().line, extra.begin().column + 1}});
    }
    return {};
}

}  // namespace nuvrel::base::json
