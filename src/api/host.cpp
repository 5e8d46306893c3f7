/*
 * Writes the approval question as JSON text. A constant table pairs each key with a member of the
 * request, and the one function builds an object through it and prints it compactly.
 */
#include "api/host.hpp"

#include <nlohmann/json.hpp>

#include "api/http.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"

namespace nuvrel::api {

namespace {

// Nothing derives this table from the struct: a member added there reaches the JSON only once it
// has a line here.
constexpr base::json::Record kSecretAccessRequest{
    base::json::field("request_id", &SecretAccessRequest::request_id),
    base::json::field("tool_name", &SecretAccessRequest::tool_name),
    base::json::field("page_path", &SecretAccessRequest::page_path),
    base::json::field("client_id", &SecretAccessRequest::client_id),
    base::json::field("client_name", &SecretAccessRequest::client_name),
    base::json::field("target", &SecretAccessRequest::target),
    base::json::field("recent_secret_reads", &SecretAccessRequest::recent_secret_reads),
    base::json::field("page_title", &SecretAccessRequest::page_title),
};

}  // namespace

std::string secret_access_request_json(const SecretAccessRequest& r) {
    return base::json::compact(kSecretAccessRequest.object(r));
}

}  // namespace nuvrel::api
