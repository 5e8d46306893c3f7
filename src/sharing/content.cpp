/*
 * Turns page text into what a share carries, and received secret fields back into page text.
 * Outgoing, page_share_content rewrites media embeds, while find_shared_secret_body picks out a
 * block's inner lines in the form that parse_shared_secret_fields splits. Incoming,
 * compose_secret_body checks and escapes its input before it writes the block. The functions keep
 * no state between calls; small helpers settle where lines end and which characters are refused or
 * escaped.
 */
#include "sharing/content.hpp"

#include "base/utf8.hpp"

namespace nuvrel::sharing {
namespace {

// Lines end at "\n"; a "\r" before it is dropped. A final "\n" ends the last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The lines are views into text, which must outlive them. Empty text gives no lines, and a
    // "\r" at the very end with no "\n" after it is kept.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Matches do not overlap: "::::" becomes "\:\:\:" followed by a plain ":". Runs of one or two
// colons pass unchanged.
void append_escaped_colons(base::SecretString& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.compare(i, 3, ":::") == 0) {
            out.append("\\:\\:\\:");
            i += 3;
        } else {
            out.append(s.substr(i, 1));
            ++i;
        }
    }
}

bool has_forbidden_control(std::string_view s) noexcept {
    for (char ch : s) {
        // Where char is signed, the bytes of non-ASCII UTF-8 text would be negative without this
        // cast and count as control characters.
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

std::string page_share_content(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '!' && i + 1 < text.size() && text[i + 1] == '[') {
            const std::size_t close = text.find(']', i + 2);
            if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == '(') {
                const std::size_t end = text.find(')', close + 2);
                if (end != std::string_view::npos) {
                    // For "![a](_media/x.png)" close is 3 and end is 17, so target is
                    // "_media/x.png", alt is "a" and copying resumes at 18.
                    const std::string_view target = text.substr(close + 2, end - close - 2);
                    if (target.starts_with("_media/")) {
                        const std::string_view alt = text.substr(i + 2, close - i - 2);
                        out += alt.empty() ? std::string("[Image]") : "[Image: " + std::string(alt) + "]";
                        i = end + 1;
                        continue;
                    }
                }
            }
        }
        // An embed that fails one of the tests above is copied character by character, so other
        // targets stay as written.
        out += text[i];
        ++i;
    }
    return out;
}

std::optional<std::string> find_shared_secret_body(std::string_view text, std::string_view label) {
    const auto lines = split_lines(text);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string_view opening = base::utf8::trim(lines[k]);
        if (!opening.starts_with(":::secret[")) continue;
        // The opening marker is 10 characters long, so rest starts at the label.
        const std::string_view rest = opening.substr(10);
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || rest.substr(0, close) != label) continue;
        std::string body;
        // A block without a closing ":::" runs to the end of the text. An empty block gives an
        // empty string, which callers can tell from no match.
        for (std::size_t j = k + 1; j < lines.size(); ++j) {
            if (base::utf8::trim(lines[j]) == ":::") break;
            if (j > k + 1) body += '\n';
            body += lines[j];
        }
        return body;
    }
    return std::nullopt;
}

std::vector<SecretField> parse_shared_secret_fields(std::string_view block) {
    std::vector<SecretField> fields;
    for (std::string_view line : split_lines(block)) {
        line = base::utf8::trim(line);
        if (line.empty()) continue;
        // Only the first colon splits: "time: 10:30" gives key "time" and value "10:30".
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            fields.push_back({{}, std::string(line)});
        } else {
            fields.push_back({std::string(base::utf8::trim(line.substr(0, colon))),
                              std::string(base::utf8::trim(line.substr(colon + 1)))});
        }
    }
    return fields;
}

std::optional<base::SecretString> compose_secret_body(std::string_view label, const std::vector<SecretField>& fields) {
    if (has_forbidden_control(label)) return std::nullopt;
    for (const auto& f : fields)
        if (has_forbidden_control(f.key) || has_forbidden_control(f.value)) return std::nullopt;
    // Backslashes and brackets are escaped before colons; the other way round, the backslashes
    // added for ":::" would be doubled here.
    std::string doubled;
    for (char c : label) {
        if (c == '\\')
            doubled += "\\\\";
        else if (c == ']')
            doubled += "\\]";
        else
            doubled += c;
    }
    base::SecretString escaped;
    append_escaped_colons(escaped, doubled);

    base::SecretString out;
    out.append("# ");
    out.append(escaped.view());
    out.append("\n\n:::secret[");
    out.append(escaped.view());
    out.append("]\n");
    for (const auto& f : fields) {
        if (!f.key.empty()) {
            append_escaped_colons(out, f.key);
            out.append(": ");
        }
        append_escaped_colons(out, f.value);
        out.append("\n");
    }
    out.append(":::\n");
    return out;
}

}  // namespace nuvrel::sharing
