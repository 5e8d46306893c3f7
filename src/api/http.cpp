#include "api/http.hpp"

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace nuvrel::api {
namespace {

// Length of "scheme://" at the start of an absolute-form target, 0 when there is none.
std::size_t scheme_length(std::string_view t) {
    auto p = t.find("://");
    if (p == std::string_view::npos || p == 0) return 0;
    for (std::size_t i = 0; i < p; ++i) {
        char c = t[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return 0;
    }
    return p + 3;
}

Response body_reply(std::uint16_t status, std::string_view content_type, std::string body) {
    Response r;
    r.status = status;
    r.content_type = std::string(content_type);
    r.body = std::move(body);
    return r;
}

}  // namespace

// An empty value passes, so a caller that needs content checks for that itself.
bool is_visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

Response plain_text(std::uint16_t status, std::string text) {
    return body_reply(status, "text/plain; charset=utf-8", std::move(text));
}

Response empty_reply(std::uint16_t status) {
    Response r;
    r.status = status;
    return r;
}

Response json_reply(const nlohmann::ordered_json& value, std::uint16_t status) {
    return json_text_reply(base::json::compact(value), status);
}

Response json_text_reply(std::string text, std::uint16_t status) {
    return body_reply(status, "application/json", std::move(text));
}

std::string target_path(std::string_view t) {
    if (auto s = scheme_length(t)) {
        t.remove_prefix(s);
        auto slash = t.find_first_of("/?");
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
        if (t.starts_with('?')) return "/";
    }
    return std::string(t.substr(0, t.find('?')));
}

std::string_view target_query(std::string_view t) {
    auto q = t.find('?');
    if (q == std::string_view::npos) return {};
    return t.substr(q + 1);
}

std::optional<std::string> target_authority(std::string_view t) {
    auto s = scheme_length(t);
    if (!s) return std::nullopt;
    t.remove_prefix(s);
    return std::string(t.substr(0, t.find_first_of("/?")));
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie within the text, so a trailing "%4" stays as it is. Decoding is a
        // single pass: "%2541" becomes "%41" and is not decoded again.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = base::hex_digit(text[i + 1]), lo = base::hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string decoded_or_raw(std::string_view text) {
    auto d = percent_decode(text);
    // "%FF" decodes to a byte that is no UTF-8, so the caller gets the three characters "%FF"
    // back.
    if (base::utf8::is_valid(d)) return d;
    return std::string(text);
}

}  // namespace nuvrel::api
