/*
 * Writes one JSON string with its escapes; key() also comes through here, so member names are
 * escaped in the same way and get their comma from separate().
 */
#include "sharing/json_text.hpp"

namespace nuvrel::sharing {

void JsonText::string(std::string_view s) {
    separate();
    out_.append("\"");
    static constexpr char kHex[] = "0123456789abcdef";
    for (char ch : s) {
        // Unsigned, so that bytes of non-ASCII text take the plain branch instead of counting as
        // below 0x20 and indexing kHex with a negative number.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out_.append("\\\"");
                break;
            case '\\':
                out_.append("\\\\");
                break;
            case '\b':
                out_.append("\\b");
                break;
            case '\f':
                out_.append("\\f");
                break;
            case '\n':
                out_.append("\\n");
                break;
            case '\r':
                out_.append("\\r");
                break;
            case '\t':
                out_.append("\\t");
                break;
            default:
                if (c < 0x20) {
                    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                    out_.append(std::string_view(esc, 6));
                } else {
                    out_.append(std::string_view(&ch, 1));
                }
        }
    }
    out_.append("\"");
}

}  // namespace nuvrel::sharing
