/*
 * Turns the JSON arguments of one command call into typed C++ values or into an error text. Each
 * read goes through member(), which finds the value or settles that it is absent; Call::arg then
 * hands it to the Reader specialization for the wanted type, which checks kind and range. A Reader
 * reports only the reason, and Call::arg wraps it with the key and the command name. Reading
 * leaves the invocation unchanged, so a handler may read its keys in any sequence and more than
 * once.
 */
#include "commands/call.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "commands/json_value.hpp"
#include "nuvrel_test_build.hpp"

namespace nuvrel::commands {
namespace {

using nlohmann::json;

// The argument as the JSON readers name a found value.
base::json::Found found(const json& v) {
    using K = base::json::Kind;
    switch (v.type()) {
        case json::value_t::boolean:
            return {K::Bool, {}, v.get<bool>()};
        case json::value_t::number_unsigned:
            return {K::Unsigned, fmt::format("{}", v.get<std::uint64_t>())};
        case json::value_t::number_integer:
            return {K::Signed, fmt::format("{}", v.get<std::int64_t>())};
        case json::value_t::number_float:
            return {K::Float, base::json::float_text(v.get<double>())};
        case json::value_t::string:
            return {K::String, v.get<std::string>()};
        case json::value_t::array:
            return {K::Array, {}};
        case json::value_t::object:
            return {K::Object, {}};
        // Besides null this takes the library's binary and discarded kinds, which are then
        // reported as null too.
        default:
            return {K::Null, {}};
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return base::json::invalid_type_message(found(v), expected);
}

// The primary template has no definition, so a type without a specialization below fails to
// compile instead of being converted loosely.
template <class T>
struct Reader;

template <>
struct Reader<std::string> {
    static std::expected<std::string, std::string> read(const json& v) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
        return v.get<std::string>();
    }
};

template <>
struct Reader<bool> {
    static std::expected<bool, std::string> read(const json& v) {
        if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
};

// Converts without wrapping or rounding; `name` is the type name quoted in the error. For u32,
// 4294967295 passes, while 4294967296 gives "invalid value: integer `4294967296`, expected u32". A
// float falls through to the type error at the end, even a whole one such as 1.0.
template <class I>
std::expected<I, std::string> read_integer(const json& v, std::string_view name) {
    // This test has to come first: is_number_integer() is also true for unsigned values, and one
    // above the int64 maximum would turn negative if read as signed.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, name));
        return static_cast<I>(u);
    }
    // The library's parser stores non-negative integers as unsigned, so parsed text gets here only
    // with a negative number; a value built in code may also hold a positive one.
    if (v.is_number_integer()) {
        auto s = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<I>) {
            // The sign is tested before the cast below, which would turn -1 into
            // 18446744073709551615 and let it pass as a u64.
            if (s < 0) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", s, name));
            if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", s, name));
        } else {
            if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
                s > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
                return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", s, name));
        }
        return static_cast<I>(s);
    }
    return std::unexpected(invalid_type(v, name));
}

template <>
struct Reader<std::uint32_t> {
    static std::expected<std::uint32_t, std::string> read(const json& v) {
        return read_integer<std::uint32_t>(v, "u32");
    }
};
template <>
struct Reader<std::int32_t> {
    static std::expected<std::int32_t, std::string> read(const json& v) { return read_integer<std::int32_t>(v, "i32"); }
};
template <>
struct Reader<std::uint64_t> {
    static std::expected<std::uint64_t, std::string> read(const json& v) {
        return read_integer<std::uint64_t>(v, "u64");
    }
};
template <>
struct Reader<std::int64_t> {
    static std::expected<std::int64_t, std::string> read(const json& v) { return read_integer<std::int64_t>(v, "i64"); }
};
// Usize is a struct of its own because std::size_t can be the same type as std::uint64_t, and two
// specializations for one type would not compile.
template <>
struct Reader<Usize> {
    static std::expected<Usize, std::string> read(const json& v) {
        auto r = read_integer<std::size_t>(v, "usize");
        NUVREL_CHECK(r);
        return Usize{*r};
    }
};
template <>
struct Reader<double> {
    static std::expected<double, std::string> read(const json& v) {
        // Integers are accepted too, so 3 reads as 3.0. Beyond 2^53 the value may be rounded:
        // 9007199254740993 becomes 9007199254740992.
        if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
        return v.get<double>();
    }
};
template <>
struct Reader<std::vector<std::string>> {
    static std::expected<std::vector<std::string>, std::string> read(const json& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<std::string> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            // The first element that is not a string ends the read, and the error does not tell
            // its position. An empty array gives an empty vector.
            auto s = Reader<std::string>::read(e);
            NUVREL_CHECK(s);
            out.push_back(std::move(*s));
        }
        return out;
    }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using inner = T;
};

}  // namespace

std::string Call::invalid_args(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, inv_.command, reason);
}

std::string Call::missing_state(std::string_view param) const {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", param,
        inv_.command);
}

// The result points into the invocation's own arguments, so it is valid only as long as they are.
std::expected<const JsonValue*, std::string> Call::member(std::string_view key, bool optional) const {
#ifdef NUVREL_TEST_BUILD
    // A handler reading a key its table entry does not list is a fault of the binding.
    if (std::find(spec_.keys.begin(), spec_.keys.end(), key) == spec_.keys.end())
        base::fatal_internal_error(fmt::format("command {} reads undeclared key {}", inv_.command, key));
#endif
    // A bytes payload is an error for optional keys as well, and it is ruled out before json() is
    // dereferenced.
    if (inv_.args.is_bytes())
        return std::unexpected(invalid_args(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                             inv_.command, key)));
    const json& obj = *inv_.args.json();
    const JsonValue* found = nullptr;
    // Arguments that are JSON but not an object, such as an array, count as having no keys at all.
    if (obj.is_object()) {
        auto it = obj.find(std::string(key));
        if (it != obj.end()) found = &*it;
    }
    if (!found) {
        if (optional) return nullptr;
        return std::unexpected(invalid_args(key, fmt::format("command {} missing required key {}", inv_.command, key)));
    }
    // Only an optional read treats null as absent. A required key holding null is returned as
    // found, so the reader then reports a wrong type rather than a missing key.
    if (optional && found->is_null()) return nullptr;
    return found;
}

std::expected<base::SecretString, std::string> Call::secret_arg(std::string_view key) const {
    auto m = member(key, false);
    NUVREL_CHECK(m);
    if (!(*m)->is_string()) return std::unexpected(invalid_args(key, invalid_type(**m, "a string")));
    // get_ref avoids the intermediate std::string that get would create, which nothing would wipe.
    return base::SecretString((*m)->get_ref<const std::string&>());
}

std::expected<std::string, std::string> Call::arg_json_text(std::string_view key) const {
    auto m = member(key, false);
    NUVREL_CHECK(m);
    return base::json::compact(**m);
}

template <class T>
std::expected<T, std::string> Call::arg(std::string_view key) const {
    // `inner` exists only in the std::optional specialization, so this has to be a compile-time
    // branch.
    if constexpr (IsOptional<T>::value) {
        using Inner = typename IsOptional<T>::inner;
        auto m = member(key, true);
        NUVREL_CHECK(m);
        if (!*m) return T{};
        auto r = Reader<Inner>::read(**m);
        if (!r) return std::unexpected(invalid_args(key, r.error()));
        return T{std::move(*r)};
    } else {
        auto m = member(key, false);
        NUVREL_CHECK(m);
        auto r = Reader<T>::read(**m);
        if (!r) return std::unexpected(invalid_args(key, r.error()));
        return std::move(*r);
    }
}

// The body of arg is visible in this source file alone, so other files link only against the
// instantiations listed here. A new argument type needs both a Reader and a line below, which
// covers its optional form too.
#define NUVREL_ARG_TYPE(T)                                                       \
    template std::expected<T, std::string> Call::arg<T>(std::string_view) const; \
    template std::expected<std::optional<T>, std::string> Call::arg<std::optional<T>>(std::string_view) const
NUVREL_ARG_TYPE(std::string);
NUVREL_ARG_TYPE(bool);
NUVREL_ARG_TYPE(std::int32_t);
NUVREL_ARG_TYPE(std::uint32_t);
NUVREL_ARG_TYPE(std::int64_t);
NUVREL_ARG_TYPE(std::uint64_t);
NUVREL_ARG_TYPE(Usize);
NUVREL_ARG_TYPE(double);
NUVREL_ARG_TYPE(std::vector<std::string>);
#undef NUVREL_ARG_TYPE

}  // namespace nuvrel::commands
