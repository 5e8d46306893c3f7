/*
 * Parses JSON text into a tree of Value nodes and turns single nodes into C++ types. parse makes
 * one Parser, whose value method calls itself for nested lists and objects and uses string_lit and
 * number for the leaves, all moving one shared cursor. The first error ends the parse, and its
 * message carries the line and column reached. Numbers stay as source text until an as_ function
 * converts them, which lets each caller set its own limits. Messages from the as_ functions have
 * no position; at can add one from a stored Pos.
 */
#include "vault/json_reader.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace nuvrel::vault::json {
namespace {

// Works on a view, so the text has to outlive the parser. The cursor never goes back, so an
// instance serves for one run.
class Parser {
public:
    explicit Parser(std::string_view t) : t_(t) {}

    std::expected<Value, std::string> run() {
        skip_ws();
        auto v = value(0);
        if (!v) return v;
        skip_ws();
        if (i_ < t_.size()) {
            // The offending byte is consumed first, so the reported column names it. On a line
            // holding "1 x", two bytes have been read when x is met, and the error says column 3.
            // The other advance calls right before a fail do the same.
            advance();
            return fail("trailing characters");
        }
        return v;
    }

private:
    std::string_view t_;
    std::size_t i_ = 0;
    // Counts what has been consumed. Columns are bytes, not characters: "é" in UTF-8 moves the
    // column by 2.
    Pos pos_{};

    // Moves i_ and pos_ together, so the cursor must not be moved any other way. Not to be called
    // at the end of the text.
    void advance() {
        if (t_[i_] == '\n') {
            ++pos_.line;
            pos_.column = 0;
        } else {
            ++pos_.column;
        }
        ++i_;
    }
    bool eof() const { return i_ >= t_.size(); }
    // Reads without a bounds check, so eof() has to be ruled out first.
    char peek() const { return t_[i_]; }
    void skip_ws() {
        while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
    }
    std::unexpected<std::string> fail(std::string_view m) const { return std::unexpected(at(m, pos_)); }

    // Expects leading whitespace to be skipped already. On success the cursor and v.end are just
    // behind the value's last byte.
    std::expected<Value, std::string> value(int depth) {
        // Bounds the recursion, and with it the stack. The root has depth 0, so a value inside 128
        // containers is read and one inside 129 is refused.
        if (depth > 128) return fail("recursion limit exceeded");
        if (eof()) return fail("EOF while parsing a value");
        Value v;
        char c = peek();
        if (c == '{') {
            advance();
            v.type = Value::Type::Object;
            skip_ws();
            // The empty object is settled here because the loop demands a key. That is also why a
            // trailing comma, as in {"a":1,}, ends in "key must be a string".
            if (!eof() && peek() == '}') {
                advance();
                v.end = pos_;
                return v;
            }
            for (;;) {
                skip_ws();
                if (eof()) return fail("EOF while parsing an object");
                if (peek() != '"') {
                    advance();
                    return fail("key must be a string");
                }
                auto k = string_lit();
                if (!k) return std::unexpected(k.error());
                // Taken right behind the closing quote, before whitespace is skipped. For "ab" at
                // the start of a line this is column 4.
                Pos kp = pos_;
                skip_ws();
                if (eof()) return fail("EOF while parsing an object");
                if (peek() != ':') {
                    advance();
                    return fail("expected `:`");
                }
                advance();
                skip_ws();
                auto mv = value(depth + 1);
                // The inner error already has its position and passes up unchanged, so the message
                // points to the deepest spot.
                if (!mv) return mv;
                v.members.emplace_back(std::move(*k), std::move(*mv));
                // Pushed in step with members, so the same index fits both lists. A repeated key
                // is not merged: each occurrence is kept, in source order.
                v.member_pos.push_back(kp);
                skip_ws();
                if (eof()) return fail("EOF while parsing an object");
                if (peek() == ',') {
                    advance();
                    continue;
                }
                if (peek() == '}') {
                    advance();
                    v.end = pos_;
                    return v;
                }
                advance();
                return fail("expected `,` or `}`");
            }
        }
        if (c == '[') {
            advance();
            v.type = Value::Type::Array;
            skip_ws();
            // As with objects, the empty case comes before the loop. In [1,] the loop asks for
            // another value, meets the bracket and fails with "expected value".
            if (!eof() && peek() == ']') {
                advance();
                v.end = pos_;
                return v;
            }
            for (;;) {
                skip_ws();
                auto iv = value(depth + 1);
                if (!iv) return iv;
                v.items.push_back(std::move(*iv));
                skip_ws();
                if (eof()) return fail("EOF while parsing a list");
                if (peek() == ',') {
                    advance();
                    continue;
                }
                if (peek() == ']') {
                    advance();
                    v.end = pos_;
                    return v;
                }
                advance();
                return fail("expected `,` or `]`");
            }
        }
        if (c == '"') {
            auto s = string_lit();
            if (!s) return std::unexpected(s.error());
            v.type = Value::Type::String;
            v.text = std::move(*s);
            v.end = pos_;
            return v;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        for (auto [word, type, b] : {std::tuple{std::string_view("true"), Value::Type::Bool, true},
                                     std::tuple{std::string_view("false"), Value::Type::Bool, false},
                                     std::tuple{std::string_view("null"), Value::Type::Null, false}}) {
            // The first letters differ, so one byte picks the word and the rest must match. "nul"
            // at the end of the text is an EOF error and "nulx" is "expected ident". What follows
            // a full word is left to the caller.
            if (c == word[0]) {
                for (char w : word) {
                    if (eof()) return fail("EOF while parsing a value");
                    if (peek() != w) {
                        advance();
                        return fail("expected ident");
                    }
                    advance();
                }
                v.type = type;
                v.boolean = b;
                v.end = pos_;
                return v;
            }
        }
        advance();
        return fail("expected value");
    }

    // Checks the JSON grammar without computing a value. "-0.5" and "1e3" pass, while "01", "1."
    // and "-x" are refused.
    std::expected<Value, std::string> number() {
        Value v;
        v.type = Value::Type::Number;
        std::size_t start = i_;
        // Consumes a run of digits and returns its length, so 0 tells the caller that a required
        // digit is missing.
        auto digits = [&] {
            std::size_t n = 0;
            while (!eof() && peek() >= '0' && peek() <= '9') {
                advance();
                ++n;
            }
            return n;
        };
        if (peek() == '-') advance();
        if (eof()) return fail("EOF while parsing a value");
        // A leading zero has to stand alone before a point or exponent, so a digit after it is an
        // error.
        if (peek() == '0') {
            advance();
            if (!eof() && peek() >= '0' && peek() <= '9') return fail("invalid number");
        } else if (digits() == 0) {
            return fail("invalid number");
        }
        if (!eof() && peek() == '.') {
            advance();
            if (digits() == 0) return fail("invalid number");
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            advance();
            if (!eof() && (peek() == '+' || peek() == '-')) advance();
            if (digits() == 0) return fail("invalid number");
        }
        // The exact source text is kept, so no digits are lost before the caller picks a type.
        v.text = std::string(t_.substr(start, i_ - start));
        v.end = pos_;
        return v;
    }

    // Reads four hex digits, the highest first. "00e9" builds up 0, 0, 0xE and then 0xE9. The
    // cursor must already be behind the u.
    std::expected<std::uint32_t, std::string> hex4() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) return fail("EOF while parsing a string");
            char c = peek();
            advance();
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return fail("invalid escape");
        }
        return v;
    }

    // Starts on the opening quote and returns the text with its escapes resolved, the cursor
    // behind the closing quote.
    std::expected<std::string, std::string> string_lit() {
        advance();  // opening quote
        std::string out;
        for (;;) {
            if (eof()) return fail("EOF while parsing a string");
            // Made unsigned so that UTF-8 bytes from 0x80 up do not turn negative on some
            // platforms and fall under the control character test.
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                advance();
                // Raw bytes are copied unchecked and tested together here, so bad UTF-8 is
                // reported at the closing quote and not where it occurs.
                if (!base::utf8::is_valid(out)) return fail("invalid unicode code point");
                return out;
            }
            if (c < 0x20) {
                advance();
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                advance();
                continue;
            }
            advance();
            if (eof()) return fail("EOF while parsing a string");
            char e = peek();
            advance();
            // This lookup settles the one-character escapes. The switch sees those it has no
            // answer for, among them u.
            if (auto plain = base::json::escaped_char(e)) {
                out += *plain;
                continue;
            }
            switch (e) {
                case 'u': {
                    auto h = hex4();
                    if (!h) return std::unexpected(h.error());
                    std::uint32_t cp = *h;
                    // The second half of a surrogate pair cannot come first.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (i_ + 1 >= t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u')
                            return fail("unexpected end of hex escape");
                        advance();
                        advance();
                        auto lo = hex4();
                        if (!lo) return std::unexpected(lo.error());
                        if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                    }
                    base::utf8::append(out, static_cast<char32_t>(cp));
                    break;
                }
                default:
                    return fail("invalid escape");
            }
        }
    }
};

// Goes by spelling, not by value: "1.0" and "1e3" do not count as integers. Meant for text that
// number() has accepted.
bool is_integer_text(std::string_view t) {
    return t.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

std::string at(std::string_view message, Pos p) {
    return fmt::format("{} at line {} column {}", message, p.line, p.column);
}

std::expected<Value, std::string> parse(std::string_view text) {
    return Parser(text).run();
}

namespace {

base::json::Found found(const Value& v) {
    using K = base::json::Kind;
    switch (v.type) {
        case Value::Type::Null:
            return {K::Null, {}};
        case Value::Type::Bool:
            return {K::Bool, {}, v.boolean};
        case Value::Type::Number:
            return {is_integer_text(v.text) ? K::Unsigned : K::Float, v.text};
        case Value::Type::String:
            return {K::String, v.text};
        case Value::Type::Array:
            return {K::Array, {}};
        case Value::Type::Object:
            return {K::Object, {}};
    }
    // The switch covers the listed types; this gives the function a result for a value outside
    // them.
    return {K::Null, {}};
}

// For a number of the right kind but outside the allowed range; invalid_type is for the wrong
// kind.
std::string invalid_value(const Value& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", base::json::describe(found(v)), expected);
}

}  // namespace

std::string invalid_type(const Value& v, std::string_view expected) {
    return base::json::invalid_type_message(found(v), expected);
}

std::expected<std::uint64_t, std::string> as_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
    if (v.type != Value::Type::Number || !is_integer_text(v.text)) return std::unexpected(invalid_type(v, expected));
    // strtoull accepts a minus sign and wraps, turning "-1" into 18446744073709551615, so the sign
    // is refused beforehand. This refuses "-0" too. The text is never empty, since number()
    // demands a digit.
    if (v.text[0] == '-') return std::unexpected(invalid_value(v, expected));
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    unsigned long long n = std::strtoull(v.text.c_str(), nullptr, 10);
    // On overflow strtoull returns the largest value, which is also a legal result, so errno has
    // to tell them apart. With max 255, "256" converts but is refused here.
    if (errno == ERANGE || n > max) return std::unexpected(invalid_value(v, expected));
    return n;
}

std::expected<std::int64_t, std::string> as_signed(const Value& v, std::int64_t min, std::int64_t max,
                                                   std::string_view expected) {
    if (v.type != Value::Type::Number || !is_integer_text(v.text)) return std::unexpected(invalid_type(v, expected));
    errno = 0;
    long long n = std::strtoll(v.text.c_str(), nullptr, 10);
    // Both limits are inclusive. "9223372036854775808" is one too large for 64 bits: strtoll
    // returns the maximum with ERANGE, and the errno test refuses it even when max is that same
    // maximum.
    if (errno == ERANGE || n < min || n > max) return std::unexpected(invalid_value(v, expected));
    return n;
}

// Integer spellings are accepted as well: "3" gives 3.0. Whole numbers beyond 2^53 may be rounded
// to the nearest double.
std::expected<double, std::string> as_double(const Value& v) {
    if (v.type != Value::Type::Number) return std::unexpected(invalid_type(v, "f64"));
    return std::strtod(v.text.c_str(), nullptr);
}

// Returns a copy of the decoded text. Numbers and booleans are not converted to strings.
std::expected<std::string, std::string> as_string(const Value& v) {
    if (v.type != Value::Type::String) return std::unexpected(invalid_type(v, "a string"));
    return v.text;
}

// Accepts just true and false; 0, 1 and "true" are type errors.
std::expected<bool, std::string> as_bool(const Value& v) {
    if (v.type != Value::Type::Bool) return std::unexpected(invalid_type(v, "a boolean"));
    return v.boolean;
}

}  // namespace nuvrel::vault::json
