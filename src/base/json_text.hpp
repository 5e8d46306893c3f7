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
// Quoted with the dump's escapes (the short ones it knows, \u00xx in lower case for the other
// control bytes), every other byte as it is, UTF-8 or not: valid UTF-8 gives the dump's text.
void append_quoted_bytes(std::string& out, std::string_view s);
void append_json_number(std::string& out, std::uint64_t n);

}  // namespace nuvrel::base::json
