/*
 * Answers the generator requests: each handler reads its options from the JSON body, calls the
 * generator and writes its result as JSON. The single-value routes share one writer, so their
 * failures look the same. The strength and bulk routes also overwrite the temporary strings that
 * held passwords, which fixes the order of their steps: copy or serialise first, wipe after.
 */
#include "api/routes/generate.hpp"

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "base/secret.hpp"
#include "generator/memorable.hpp"
#include "generator/passphrase.hpp"
#include "generator/password.hpp"
#include "generator/strength.hpp"

namespace nuvrel::api {
namespace {

namespace json = base::json;
using J = nlohmann::ordered_json;

}  // namespace

Response write_generated_value(const std::expected<generator::GeneratedValue, std::string>& result) {
    if (!result) return plain_text(400, result.error());
    return json_text_reply(generator::to_json_text(*result));
}

Response api_generate_password(const RouteInput& in) {
    NUVREL_ROUTE_TRY(o, json_body_as(in.req, &generator::read_password_options));
    return write_generated_value(generator::compose_password(o));
}

Response api_generate_passphrase(const RouteInput& in) {
    NUVREL_ROUTE_TRY(o, json_body_as(in.req, &generator::read_passphrase_options));
    return write_generated_value(generator::compose_passphrase(o));
}

// Only the length is passed on to the generator; a body that does not fit the options has already
// been answered by the macro.
Response pin_route(const RouteInput& in) {
    NUVREL_ROUTE_TRY(o, json_body_as(in.req, &generator::read_pin_options));
    return write_generated_value(generator::compose_pin(o.length));
}

Response memorable_route(const RouteInput& in) {
    NUVREL_ROUTE_TRY(o, json_body_as(in.req, &generator::read_memorable_options));
    return write_generated_value(generator::compose_memorable(o));
}

Response strength_route(const RouteInput& in) {
    base::SecretString password;
    NUVREL_ROUTE_CHECK(json_body(in.req, [&password](const json::Value& v) -> std::expected<void, json::JsonError> {
        std::string p;
        json::ObjectReader r(v, "struct StrengthCheckBody");
        r.required("password", p);
        // The result is held instead of returned at once, so that the plain string is copied and
        // wiped even when the body is refused, for instance for a field that does not fit after
        // the password was read.
        auto ok = r.finish();
        password = base::SecretString(p);
        base::secure_zero(p.data(), p.size());
        return ok;
    }));
    return json_text_reply(generator::to_json_text(generator::estimate_password_strength(password.view())));
}

// The request is not looked at, so no body or content type is required; a generator failure is
// answered 400 like those of the other routes.
Response uuid_route(const RouteInput&) {
    auto u = generator::generate_uuid_v4();
    if (!u) return plain_text(400, u.error());
    J j;
    j["value"] = *u;
    return json_reply(j);
}

// Count and options are marked optional; type carries no such mark.
constexpr json::Record kBulkGenerateBody{
    "struct BulkGenerateBody",
    json::kObjectOnly,
    json::field("count", &generator::BulkGenerateBody::count, json::Presence::Optional),
    json::field("type", &generator::BulkGenerateBody::type),
    json::field("options", &generator::BulkGenerateBody::options, json::Presence::Optional),
};

std::expected<generator::BulkGenerateBody, json::JsonError> read_bulk_generate_body(const json::Value& v) {
    return kBulkGenerateBody.read(v);
}

Response bulk_generate_route(const RouteInput& in) {
    NUVREL_ROUTE_TRY(body, json_body_as(in.req, &read_bulk_generate_body));
    auto values = generator::bulk_generate_values(body);
    // Unlike the single-value routes, the status comes from the generator's error and is narrowed
    // to the 16 bits a reply uses.
    if (!values) return plain_text(static_cast<std::uint16_t>(values.error().status), values.error().message);
    J out = J::array();
    for (auto& v : *values) {
        out.push_back(v);
        // The JSON array has its own copy by now, so the generator's string can be overwritten.
        base::secure_zero(v.data(), v.size());
    }
    // The reply must be serialised before the loop below: wiping keeps each string's length but
    // replaces its characters with zero bytes, which would otherwise be sent.
    Response r = json_reply(out);
    for (auto& v : out) {
        // get_ref gives the string inside the array itself; a copy would be wiped in its place and
        // leave the array's text in memory. It throws for a value that is no string, and the array
        // holds strings alone.
        auto& s = v.get_ref<std::string&>();
        base::secure_zero(s.data(), s.size());
    }
    return r;
}

}  // namespace nuvrel::api
