/*
 * Turns a nlohmann document into the tree of values the strict reader works on, and turns such a
 * tree back into ordered_json. Both directions recurse through arrays and objects and build new
 * containers, so their depth on the stack follows the nesting of the input.
 */
#include "base/json_nlohmann.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

namespace nuvrel::base::json {

namespace {

// One body serves both json and ordered_json: their type() returns the same enum, so the labels
// spelled with nlohmann::json fit either.
template <class J>
Value convert(const J& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            return Value::null();
        case nlohmann::json::value_t::boolean:
            return Value::boolean(j.template get<bool>());
        case nlohmann::json::value_t::number_unsigned:
            return Value::unsigned_integer(j.template get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer:
            return Value::signed_integer(j.template get<std::int64_t>());
        case nlohmann::json::value_t::number_float:
            return Value::floating(j.template get<double>());
        case nlohmann::json::value_t::string:
            return Value::string(j.template get<std::string>());
        // Value is given no binary kind here, so the bytes become an array of numbers: the bytes 1
        // and 255 give [1,255].
        case nlohmann::json::value_t::binary: {
            std::vector<Value> items;
            for (auto b : j.get_binary()) items.push_back(Value::unsigned_integer(b));
            return Value::array(std::move(items));
        }
        case nlohmann::json::value_t::array: {
            std::vector<Value> items;
            items.reserve(j.size());
            for (const auto& e : j) items.push_back(convert(e));
            return Value::array(std::move(items));
        }
        case nlohmann::json::value_t::object: {
            std::vector<Member> members;
            members.reserve(j.size());
            // Members come in the container's own order: sorted by key from json, as inserted from
            // ordered_json.
            for (auto it = j.begin(); it != j.end(); ++it) members.push_back(Member{it.key(), convert(it.value()), {}});
            return Value::object(std::move(members));
        }
    }
    return Value::null();
}

}  // namespace

Value from_nlohmann(const nlohmann::json& j) {
    return convert(j);
}
Value from_nlohmann(const nlohmann::ordered_json& j) {
    return convert(j);
}

nlohmann::ordered_json to_nlohmann(const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            return nullptr;
        case Kind::Bool:
            return v.as_bool();
        case Kind::Unsigned:
            return v.as_u64();
        case Kind::Signed:
            return v.as_i64();
        case Kind::Float:
            return v.as_double();
        // The whole text must be consumed for an integer to count. "7" gives an unsigned 7; "-3"
        // fails the unsigned parse and gives a signed -3; "1.5" stops at the dot both times, and
        // 18446744073709551616 overflows both, so these end as doubles.
        case Kind::Number: {
            const std::string& t = v.number_text();
            std::uint64_t u = 0;
            std::int64_t i = 0;
            if (auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u);
                ec == std::errc() && p == t.data() + t.size())
                return u;
            if (auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
                ec == std::errc() && p == t.data() + t.size())
                return i;
            return v.as_double();
        }
        case Kind::String:
            return v.as_string();
        case Kind::Array: {
            // Starting from array() keeps an empty list as [] where a default value would be null.
            auto out = nlohmann::ordered_json::array();
            for (const auto& e : v.items()) out.push_back(to_nlohmann(e));
            return out;
        }
        case Kind::Object: {
            auto out = nlohmann::ordered_json::object();
            // Assigning to a key already there keeps its first place: a=1, b=2, a=3 gives a=3,
            // b=2.
            for (const auto& m : v.members()) out[m.key] = to_nlohmann(m.value);
            return out;
        }
    }
    return nullptr;
}

}  // namespace nuvrel::base::json
