#pragma once
// JSON text: whole documents from nlohmann values, and compact text written piece by piece for
// hot replies and log lines, byte for byte as ordered_json's compact dump writes the same values.
// Bytes that are not UTF-8 are replaced, never thrown over.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace nuvrel::base::json {

// No white space; a number that is not finite is written as null.
std::string compact(const nlohmann::json& j);
std::string compact(const nlohmann::ordered_json& j);
// Two spaces of indent, no line feed after the last line.
std::string pretty(const nlohmann::json& j);
std::string pretty(const nlohmann::ordered_json& j);

// The quoted string.
void append_json_string(std::string& out, std::string_view s);
void append_json_number(std::string& out, std::uint64_t n);

}  // namespace nuvrel::base::json
