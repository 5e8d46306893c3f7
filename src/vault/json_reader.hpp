#pragma once
// A strict JSON reader for the vault's own record files: keeps member order and duplicates,
// remembers positions, and keeps numbers as written so widths and forms can be checked exactly.
// Not base/json: the texts of its syntax errors, their columns and the way numbers are shown in
// type errors (as written) differ, and callers report these texts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvrel::vault::json {

struct Pos {
    std::size_t line = 1;
    std::size_t column = 0;
};

struct Value {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::string text;  // string value, or the number exactly as written
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;
    std::vector<Pos> member_pos;  // position just after each member's key
    Pos end;                      // position just after the value

    bool is_null() const noexcept { return type == Type::Null; }

    Value();
};

// Defined after the class: clang builds the member vectors' code only once Value is complete.
inline Value::Value() = default;

// "{message} at line L column C".
std::string at(std::string_view message, Pos p);

// Parses exactly one value surrounded by optional JSON white space.
std::expected<Value, std::string> parse(std::string_view text);

// "invalid type: string \"x\", expected {expected}", named as every JSON reader names values.
std::string invalid_type(const Value& v, std::string_view expected);

// Typed readers; errors are the message without position.
std::expected<std::uint64_t, std::string> as_unsigned(const Value& v, std::uint64_t max, std::string_view expected);
std::expected<std::int64_t, std::string> as_signed(const Value& v, std::int64_t min, std::int64_t max,
                                                   std::string_view expected);
std::expected<double, std::string> as_double(const Value& v);
std::expected<std::string, std::string> as_string(const Value& v);
std::expected<bool, std::string> as_bool(const Value& v);

}  // namespace nuvrel::vault::json
