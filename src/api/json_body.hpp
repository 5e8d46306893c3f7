#pragma once
// The JSON body and query readers in front of route handlers, with the plain-text refusals
// clients get before a handler runs.
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "base/json.hpp"

namespace nuvrel::api {

// 415 without a JSON content type, 400 for text that is no JSON, 422 when `read` refuses it.
template <class T>
std::expected<T, Response> read_json_body(
    const Request& req, const std::function<std::expected<T, base::json::JsonError>(const base::json::Value&)>& read);

bool is_json_content_type(const std::optional<std::string>& content_type);
std::expected<base::json::Document, Response> parse_json_body(const Request& req,
                                                              std::optional<base::json::JsonError>& trailing);
Response json_data_refusal(const base::json::JsonError& e);
Response json_syntax_refusal(const base::json::JsonError& e);

template <class T>
std::expected<T, Response> read_json_body(
    const Request& req, const std::function<std::expected<T, base::json::JsonError>(const base::json::Value&)>& read) {
    std::optional<base::json::JsonError> trailing;
    auto doc = parse_json_body(req, trailing);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto value = read(doc->root());
    if (!value) return std::unexpected(json_data_refusal(value.error()));
    if (trailing) return std::unexpected(json_syntax_refusal(*trailing));
    return std::move(*value);
}

// Query members, decoded ("+" as a blank); a key given twice: 400.
std::expected<std::map<std::string, std::string>, Response> read_query(std::string_view target,
                                                                       std::initializer_list<std::string_view> keys);
// Compact JSON reply, status 200 unless given.
Response json_reply(std::string body, std::uint16_t status = 200);

}  // namespace nuvrel::api
