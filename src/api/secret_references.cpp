/*
 * Builds reference texts by encoding each part and joining them with fixed separators, which stay
 * unambiguous because "?", "#" and "%" inside a part are escaped.
 */
#include "api/secret_references.hpp"

namespace nuvrel::api {
namespace {

constexpr std::string_view kScheme = "nuvrel://secret/";

bool kept(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string percent_encode_reference(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so bytes from 0x80 up give valid indexes into kHex: 0xC3 splits into 12 and 3 and
    // becomes "%C3".
    for (unsigned char c : text) {
        if (kept(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string format_secret_reference(std::string_view page, std::optional<std::string_view> label,
                                    std::string_view field) {
    std::string out(kScheme);
    out += percent_encode_reference(page);
    // Only an absent label drops the block part; an empty one still writes "?block=".
    if (label) {
        out += "?block=";
        out += percent_encode_reference(*label);
    }
    out += '#';
    out += percent_encode_reference(field);
    return out;
}

std::string secret_reference_for(std::string_view page, std::string_view label, std::string_view field) {
    return format_secret_reference(page, label, field);
}

std::string secret_reference_prefix(std::string_view page, std::string_view label) {
    // The one-letter field is kept unescaped, so removing one character leaves the text ending in
    // "#".
    std::string r = format_secret_reference(page, label, "f");
    r.pop_back();
    return r;
}

}  // namespace nuvrel::api
