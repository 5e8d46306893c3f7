#pragma once
// Strict JSON reading with the error texts our stored records and callers rely on.
//
//   auto doc = json::parse(text);                 // one value, only white space after it
//   json::ObjectReader r(doc->root(), "struct Options");
//   r.required("length", opts.length);            // u32: range-checked
//   r.optional("uppercase", opts.uppercase);      // absent keeps the default
//   r.optional("kind", opts.kind);                // std::optional<T>: absent or null -> nullopt
//   if (auto ok = r.finish(); !ok) return ok.error().to_string();
//
// Errors read like "missing field `x`", "duplicate field `x`", "invalid type: string \"abc\",
// expected u32", "invalid value: integer `-1`, expected u8", "trailing characters", each followed
// by " at line L column C" when the value came from text (values built from other sources carry
// no position). The reader reports the first problem in document order, missing fields last in
// the order they were asked for. read_text() orders errors as a streaming reader would: syntax
// errors inside the value, then reading errors, then characters after the value.
// Your own types: specialise ValueReader<T> or pass a function to required()/optional();
// arrays of them: array_of(reader).
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/expected.hpp"

namespace nuvrel::base::json {

struct Position {
    std::size_t line = 0;  // 1-based; 0: no position
    std::size_t column = 0;
    bool operator==(const Position&) const = default;
};

struct JsonError {
    std::string message;
    Position pos;
    // The message, then " at line L column C" when there is a position.
    std::string to_string() const;
    bool operator==(const JsonError&) const = default;
};

// Number: kept as written (ParseOptions::numbers_as_written); the typed readers check it.
enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object, Number };

// How every JSON reader names the value it found in type and value errors: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\\\"b\"" (quoted with
// escapes), "sequence", "map". `text` is a number as the reader shows it, or a string's value.
struct Found {
    Kind kind = Kind::Null;
    std::string text;
    bool boolean = false;
};

struct Member;

class Value {
public:
    Value() = default;
    static Value null();
    static Value boolean(bool b);
    static Value unsigned_integer(std::uint64_t u);
    static Value signed_integer(std::int64_t i);  // negative values; others are unsigned
    static Value floating(double d);
    static Value number(std::string as_written);
    static Value string(std::string s);
    static Value array(std::vector<Value> items);
    static Value object(std::vector<Member> members);

    Kind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == Kind::Null; }
    bool as_bool() const noexcept { return b_; }
    std::uint64_t as_u64() const noexcept { return u_; }
    std::int64_t as_i64() const noexcept { return i_; }
    double as_double() const noexcept;
    const std::string& as_string() const noexcept { return s_; }
    const std::string& number_text() const noexcept { return s_; }
    const std::vector<Value>& items() const noexcept { return items_; }
    const std::vector<Member>& members() const noexcept { return members_; }
    // The last member of that name (duplicates are kept in members()).
    const Value* find(std::string_view key) const noexcept;

    // How the value is named in a type error: "string \"x\"", "integer `5`",
    // "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
    std::string unexpected() const;
    Found found() const;

    // Where the value begins (before its first character) and ends (its last character).
    Position begin() const noexcept { return begin_; }
    Position end() const noexcept { return end_; }
    void set_span(Position begin, Position end) noexcept {
        begin_ = begin;
        end_ = end;
    }

private:
    Kind kind_ = Kind::Null;
    bool b_ = false;
    std::uint64_t u_ = 0;
    std::int64_t i_ = 0;
    double d_ = 0;
    std::string s_;
    std::vector<Value> items_;
    std::vector<Member> members_;
    Position begin_, end_;
};

struct Member {
    std::string key;
    Value value;
    Position key_end;  // the key's closing quote
};

std::string describe(const Found& found);
// "invalid type: <found>, expected <expected>", the type error of every JSON reader.
std::string invalid_type_message(const Found& found, std::string_view expected);
// What a one-letter string escape stands for ('n' gives a line feed); none for 'u' and for
// letters JSON has no escape of.
std::optional<char> escaped_char(char letter) noexcept;

// A float as type errors show it: no exponent, at least one fraction digit ("1.0", "1e20" as
// "100000000000000000000.0").
std::string float_text(double d);
// Defined once Member is complete: building a Value needs its member vector's type.
inline Value Value::null() {
    return Value();
}

// Error texts, for readers of their own types.
JsonError invalid_type(const Value& v, std::string_view expected);
JsonError invalid_value(const Value& v, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`" (also "expected `a` or `b`", "expected `a`").
JsonError unknown_variant(const Value& v, const std::vector<std::string_view>& variants);
JsonError custom_error(const Value& v, std::string message);  // at the value's end
// "invalid length N, expected <expecting> with <fields> elements" when `v` is an array of fewer
// than `fields` values, none otherwise: for a record whose array form must hold every field, its
// optional ones too.
std::optional<JsonError> short_sequence(const Value& v, std::size_t fields, std::string_view expecting);

// A unit enumeration given by name: the index of `v` in `variants`. A name not listed gives
// unknown_variant; another kind of value gives "expected value" at its place in a text, or
// "invalid type: ..., expected string or map" for a value without a place.
std::expected<std::size_t, JsonError> read_variant(const Value& v, const std::vector<std::string_view>& variants);

class Document {
public:
    explicit Document(Value root) : root_(std::move(root)) {}
    const Value& root() const noexcept { return root_; }
    Value& root() noexcept { return root_; }

private:
    Value root_;
};

// How a text is read. The defaults are the program's JSON; the vault's own record files
// (settings, clients, attempt guard, standing grants) have always been read as kRecordFiles.
struct ParseOptions {
    // Numbers stay as written (Kind::Number), of any width: a typed reader checks one when asked,
    // and its errors show it exactly as the file has it.
    bool numbers_as_written = false;
    // The syntax-error texts and places those record files have always reported where they part
    // from the rest: "expected value" and "key must be a string" for a trailing comma, "EOF while
    // parsing a value" in an empty list and an object after a comma, number faults named before
    // the offending character, a broken UTF-8 string named after its closing quote, an unfinished
    // surrogate pair named before its second half, and a nesting limit counted over every value.
    bool record_syntax = false;
};
inline constexpr ParseOptions kRecordFiles{.numbers_as_written = true, .record_syntax = true};

// One JSON value with optional white space (space, tab, LF, CR) around it; nothing else.
std::expected<Document, JsonError> parse(std::string_view text, ParseOptions options = {});

// ---- typed reading -------------------------------------------------------------------------

template <class T, class = void>
struct ValueReader;  // static std::expected<T, JsonError> read(const Value&);

// A number as shortest round-trip digits with any exponent written out: 1e20 as
// "100000000000000000000", 1.5e-5 as "0.000015", 2.0 as "2".
std::string plain_decimal(double v);

namespace detail {
std::expected<std::uint64_t, JsonError> read_unsigned(const Value& v, std::uint64_t max, std::string_view name);
std::expected<std::int64_t, JsonError> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                                   std::string_view name);
template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else
        return "i64";
}
}  // namespace detail

template <>
struct ValueReader<bool> {
    static std::expected<bool, JsonError> read(const Value& v);
};
template <>
struct ValueReader<std::string> {
    static std::expected<std::string, JsonError> read(const Value& v);
};
template <>
struct ValueReader<double> {
    static std::expected<double, JsonError> read(const Value& v);
};
template <>
struct ValueReader<Value> {
    static std::expected<Value, JsonError> read(const Value& v) { return v; }
};
template <class T>
struct ValueReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8>> {
    static std::expected<T, JsonError> read(const Value& v) {
        if constexpr (std::is_unsigned_v<T>) {
            auto r = detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>());
            NUVREL_CHECK(r);
            return static_cast<T>(*r);
        } else {
            auto r = detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                         detail::int_name<T>());
            NUVREL_CHECK(r);
            return static_cast<T>(*r);
        }
    }
};
template <class T>
struct ValueReader<std::optional<T>> {
    static std::expected<std::optional<T>, JsonError> read(const Value& v) {
        if (v.is_null()) return std::optional<T>{};
        auto r = ValueReader<T>::read(v);
        NUVREL_CHECK(r);
        return std::optional<T>(std::move(*r));
    }
};
// Reads every element of the array `v` with `item` (const Value& -> std::expected<T, E>); the
// first failure is the result.
template <class F>
auto read_items(const Value& v, F&& item) {
    using R = decltype(item(v));
    using T = typename R::value_type;
    std::expected<std::vector<T>, typename R::error_type> out{std::in_place};
    out->reserve(v.items().size());
    for (const auto& e : v.items()) {
        auto r = item(e);
        if (!r) return decltype(out)(std::unexpect, std::move(r.error()));
        out->push_back(std::move(*r));
    }
    return out;
}

// A reader of arrays whose elements `item` reads, as a field reader or on its own: another kind
// of value is "invalid type: ..., expected a sequence".
template <class F>
constexpr auto array_of(F item) {
    return [item = std::move(item)](const Value& v) -> decltype(read_items(v, item)) {
        if (v.kind() != Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
        return read_items(v, item);
    };
}

template <class T>
struct ValueReader<std::vector<T>> {
    static std::expected<std::vector<T>, JsonError> read(const Value& v) { return array_of(ValueReader<T>::read)(v); }
};
// A later member of the same name replaces an earlier one.
template <class T>
struct ValueReader<std::map<std::string, T>> {
    static std::expected<std::map<std::string, T>, JsonError> read(const Value& v) {
        if (v.kind() != Kind::Object) return std::unexpected(invalid_type(v, "a map"));
        std::map<std::string, T> out;
        for (const auto& m : v.members()) {
            auto r = ValueReader<T>::read(m.value);
            NUVREL_CHECK(r);
            out.insert_or_assign(m.key, std::move(*r));
        }
        return out;
    }
};

template <class T>
std::expected<T, JsonError> read_as(const Value& v) {
    return ValueReader<T>::read(v);
}

// A field that a record also takes under a second name. Both names in one object are a
// duplicate of the field, reported by its first name.
struct Aliased {
    std::string_view name;
    std::string_view alias;
};

// Reads the fields of one record. Call required()/optional() once per field, in the record's
// field order, then finish(). Unknown members are ignored.
class ObjectReader {
public:
    // `expecting` names the record in type errors ("struct VaultConfig").
    // With allow_sequence an array is accepted too, its elements taken as the fields in order.
    // The reader keeps a reference: `v` must outlive it.
    ObjectReader(const Value& v, std::string expecting, bool allow_sequence = false);
    ObjectReader(Value&&, std::string, bool = false) = delete;

    template <class T>
    void required(std::string_view key, T& out) {
        field(key, true, [&out](const Value& v) { return assign(out, ValueReader<T>::read(v)); });
    }
    template <class T, class F>
    void required(std::string_view key, T& out, F&& reader) {
        field(key, true, [&out, &reader](const Value& v) { return assign(out, reader(v)); });
    }
    // Absent: `out` keeps its value (std::optional: left as it is, normally nullopt).
    template <class T>
    void optional(std::string_view key, T& out) {
        field(key, false, [&out](const Value& v) { return assign(out, ValueReader<T>::read(v)); });
    }
    template <class T, class F>
    void optional(std::string_view key, T& out, F&& reader) {
        field(key, false, [&out, &reader](const Value& v) { return assign(out, reader(v)); });
    }
    template <class T>
    void required(Aliased names, T& out) {
        field(names, true, [&out](const Value& v) { return assign(out, ValueReader<T>::read(v)); });
    }
    template <class T>
    void optional(Aliased names, T& out) {
        field(names, false, [&out](const Value& v) { return assign(out, ValueReader<T>::read(v)); });
    }
    template <class T, class F>
    void optional(Aliased names, T& out, F&& reader) {
        field(names, false, [&out, &reader](const Value& v) { return assign(out, reader(v)); });
    }

    // required() or optional() as `is_required` says, for readers driven by a table of fields.
    template <class T>
    void field_as(Aliased names, bool is_required, T& out) {
        field(names, is_required, [&out](const Value& v) { return assign(out, ValueReader<T>::read(v)); });
    }
    template <class T, class F>
    void field_as(Aliased names, bool is_required, T& out, F&& reader) {
        field(names, is_required, [&out, &reader](const Value& v) { return assign(out, reader(v)); });
    }

    // Whether the last field asked for was present (also for null).
    bool present() const noexcept { return last_present_; }

    std::expected<void, JsonError> finish();

private:
    template <class T, class R>
    static std::optional<JsonError> assign(T& out, R&& r) {
        if (!r) return std::move(r.error());
        out = std::move(*r);
        return std::nullopt;
    }
    void field(std::string_view key, bool required, const std::function<std::optional<JsonError>(const Value&)>& read) {
        field(Aliased{key, {}}, required, read);
    }
    void field(Aliased names, bool required, const std::function<std::optional<JsonError>(const Value&)>& read);
    void note(std::size_t order, JsonError e);

    const Value& v_;
    std::string expecting_;
    bool sequence_ = false;
    std::size_t fields_ = 0;
    bool last_present_ = false;
    std::optional<JsonError> fatal_;
    std::optional<std::pair<std::size_t, JsonError>> first_;  // earliest problem by document order
    std::optional<JsonError> missing_;                        // the first missing field asked for
    std::vector<std::string> seen_;
};

// Parses `text` and reads it with `fn` (const Value& -> std::expected<T, JsonError>), ordering errors
// as a streaming reader would: a broken value, then the reading, then characters after the value.
std::expected<Document, JsonError> parse_value_prefix(std::string_view text, std::optional<JsonError>& trailing);

template <class F>
auto read_text(std::string_view text, F&& fn) -> decltype(fn(std::declval<const Value&>())) {
    std::optional<JsonError> trailing;
    auto doc = parse_value_prefix(text, trailing);
    NUVREL_CHECK(doc);
    auto r = fn(doc->root());
    if (!r) return r;
    if (trailing) return std::unexpected(*trailing);
    return r;
}

}  // namespace nuvrel::base::json
