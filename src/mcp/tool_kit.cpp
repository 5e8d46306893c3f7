/*
 * Builds the JSON Schema fragments that describe a tool's arguments and reads those arguments back
 * out of a call. input_schema joins the fragments into one object schema, while text, count and
 * value_or_null all look up through member. No state is kept, and a missing argument shows as
 * nullptr, nullopt or JSON null.
 */
#include "mcp/tool_kit.hpp"

namespace nuvrel::mcp {

using nlohmann::ordered_json;

ordered_json prop(const char* type, const char* description) {
    ordered_json p = ordered_json::object();
    p["type"] = type;
    p["description"] = description;
    return p;
}

ordered_json string_list(const char* description) {
    ordered_json p = ordered_json::object();
    p["type"] = "array";
    p["items"] = {{"type", "string"}};
    p["description"] = description;
    return p;
}

ordered_json kind_enum(const char* description) {
    ordered_json p = ordered_json::object();
    p["type"] = "string";
    p["enum"] = {"episodic", "semantic", "procedural"};
    p["description"] = description;
    return p;
}

// Properties keep the order of params; a required "query" and an optional "limit" give required as
// ["query"].
ordered_json input_schema(std::initializer_list<Param> params) {
    ordered_json properties = ordered_json::object();
    ordered_json required = ordered_json::array();
    for (const auto& p : params) {
        properties[p.name] = p.schema;
        if (p.required) required.push_back(p.name);
    }
    ordered_json schema = ordered_json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    if (!required.empty()) schema["required"] = std::move(required);
    return schema;
}

// The pointer leads into args and is good only while args lives. An explicit null is found, so it
// gives a non-null pointer.
const ordered_json* member(const ordered_json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> text(const ordered_json& args, const char* key) {
    const auto* m = member(args, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<std::uint64_t> count(const ordered_json& args, const char* key) {
    const auto* m = member(args, key);
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    // A negative number ends as nullopt, as do 2.5 and "7".
    if (m->is_number_integer() && m->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(m->get<std::int64_t>());
    return std::nullopt;
}

ordered_json value_or_null(const ordered_json& args, const char* key) {
    const auto* m = member(args, key);
    return m ? *m : ordered_json(nullptr);
}

}  // namespace nuvrel::mcp
