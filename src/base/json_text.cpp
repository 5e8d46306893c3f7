#include "base/json_text.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

namespace nuvrel::base::json {

namespace {

template <class J>
std::string replacing_dump(const J& j, int indent) {
    return j.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace

std::string compact(const nlohmann::json& j) {
    return replacing_dump(j, -1);
}
std::string compact(const nlohmann::ordered_json& j) {
    return replacing_dump(j, -1);
}
std::string pretty(const nlohmann::json& j) {
    return replacing_dump(j, 2);
}
std::string pretty(const nlohmann::ordered_json& j) {
    return replacing_dump(j, 2);
}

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
    out += compact(nlohmann::ordered_json(s));
}

void append_json_number(std::string& out, std::uint64_t n) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, end);
}

}  // namespace nuvrel::base::json
