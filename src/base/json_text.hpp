#pragma once
// Writing compact JSON text piece by piece for hot replies and log lines, byte for byte as
// ordered_json's compact dump (bytes that are not UTF-8 replaced) writes the same values.
#include <cstdint>
#include <string>
#include <string_view>

namespace nuvrel::base::json {

// The quoted string.
void append_json_string(std::string& out, std::string_view s);
void append_json_number(std::string& out, std::uint64_t n);

}  // namespace nuvrel::base::json
