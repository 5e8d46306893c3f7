#pragma once
// What the areas' tool rows are made of: argument schemas, argument readers, and the function by
// which each area adds its rows to the table.
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "mcp/catalogue.hpp"

namespace nuvrel::mcp {

// One property of an input schema, in the order the schema lists it.
struct Param {
    const char* name;
    nlohmann::ordered_json schema;
    bool required = false;
};

// {"type", "description"}.
nlohmann::ordered_json prop(const char* type, const char* description);
// An array of strings.
nlohmann::ordered_json string_list(const char* description);
// A string of episodic, semantic or procedural.
nlohmann::ordered_json kind_enum(const char* description);
// {"type": "object", "properties", "required" (left out when nothing is)}.
nlohmann::ordered_json input_schema(std::initializer_list<Param> params);

// Argument readers: a member of the wrong JSON type counts as absent.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& args, const char* key);
std::optional<std::string> text(const nlohmann::ordered_json& args, const char* key);
// A non-negative integer.
std::optional<std::uint64_t> count(const nlohmann::ordered_json& args, const char* key);
nlohmann::ordered_json value_or_null(const nlohmann::ordered_json& args, const char* key);

// Each area's rows, in list order: pages, generators, memory, secrets.
void add_page_tools(ToolTable& table);
void add_generator_tools(ToolTable& table);
void add_memory_tools(ToolTable& table);
void add_secret_tools(ToolTable& table);

}  // namespace nuvrel::mcp
