#pragma once
// The generator routes under /api/generate/: one password, passphrase, PIN or memorable
// password with its strength, a strength rating, a UUID, and many values of one type at once.
// They read no vault state; generator failures are 400 plain text.
#include <expected>
#include <string>

#include "api/routes/frame.hpp"
#include "generator/bulk.hpp"
#include "generator/generated_value.hpp"

namespace nuvrel::api {

Response api_generate_password(const RouteInput& in);
Response api_generate_passphrase(const RouteInput& in);
Response strength_route(const RouteInput& in);
Response uuid_route(const RouteInput& in);
Response pin_route(const RouteInput& in);
Response memorable_route(const RouteInput& in);
Response bulk_generate_route(const RouteInput& in);

// 200 with the value's JSON, or 400 with the generator's message as plain text.
Response write_generated_value(const std::expected<generator::GeneratedValue, std::string>& result);

std::expected<generator::BulkGenerateBody, base::json::JsonError> read_bulk_generate_body(const base::json::Value& v);

}  // namespace nuvrel::api
