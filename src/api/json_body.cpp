/*
 * Reads JSON bodies and query strings for route handlers, and words the plain-text refusals. A
 * body passes the content type check, then the parser; the template in the header then runs the
 * handler's reader and uses the refusal builders here. Readers return either the value or a
 * finished reply to send as it is.
 */
#include "api/json_body.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace nuvrel::api {

// Parameters after ";" and letter case do not matter: "Application/JSON; charset=utf-8" passes, as
// does a suffix type such as "application/problem+json". A missing header fails.
bool is_json_content_type(const std::optional<std::string>& content_type) {
    if (!content_type) return false;
    std::string mime(base::utf8::trim(std::string_view(*content_type).substr(0, content_type->find(';'))));
    std::transform(mime.begin(), mime.end(), mime.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (mime == "application/json") return true;
    return mime.starts_with("application/") && mime.ends_with("+json");
}

// Text after the first JSON value does not fail the parse but is left in `trailing`. The caller
// must check it; read_json_body does so after its reader, so a body with both faults gets 422, not
// 400.
std::expected<base::json::Document, Response> parse_json_body(const Request& req,
                                                              std::optional<base::json::JsonError>& trailing) {
    if (!is_json_content_type(req.content_type))
        return std::unexpected(plain_text(415, "Expected request with `Content-Type: application/json`"));
    auto doc = base::json::parse_value_prefix(req.body, trailing);
    if (!doc) return std::unexpected(json_syntax_refusal(doc.error()));
    return std::move(*doc);
}

Response json_data_refusal(const base::json::JsonError& e) {
    return plain_text(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", e.to_string()));
}

Response json_syntax_refusal(const base::json::JsonError& e) {
    return plain_text(400, fmt::format("Failed to parse the request body as JSON: {}", e.to_string()));
}

std::expected<std::map<std::string, std::string>, Response> read_query(std::string_view target,
                                                                       std::initializer_list<std::string_view> keys) {
    std::map<std::string, std::string> out;
    const auto q = target.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view rest = target.substr(q + 1);
    auto decode = [](std::string_view s) {
        std::string plus(s);
        // Blanks are put in before percent decoding, so an escaped plus survives: "a+b%2Bc"
        // becomes "a b+c".
        std::replace(plus.begin(), plus.end(), '+', ' ');
        return percent_decode(plus);
    };
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string key = decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
        // Keys the caller did not list are dropped before the checks below, so their bad UTF-8 or
        // repetition never refuses a request.
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
        if (!base::utf8::is_valid(value))
            return std::unexpected(plain_text(400, "Failed to deserialize query string: invalid UTF-8"));
        if (!out.emplace(key, std::move(value)).second)
            return std::unexpected(
                plain_text(400, fmt::format("Failed to deserialize query string: duplicate field `{}`", key)));
    }
    return out;
}

// Takes finished JSON text. A std::string argument selects this overload over the one for a JSON
// value, so the body is not quoted again.
Response json_reply(std::string body, std::uint16_t status) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    r.body = std::move(body);
    return r;
}

}  // namespace nuvrel::api
