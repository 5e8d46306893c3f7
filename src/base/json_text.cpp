#include "base/json_text.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

namespace nuvrel::base::json {

void append_json_string(std::string& out, std::string_view s) {
    // Printable ASCII without a quote or a backslash is written as it is.
    bool as_is = true;
    for (const char c : s)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            as_is = false;
            break;
        }
    if (as_is) {
        out += '"';
        out += s;
        out += '"';
        return;
    }
    out += nlohmann::ordered_json(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_json_number(std::string& out, std::uint64_t n) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, end);
}

}  // namespace nuvrel::base::json
