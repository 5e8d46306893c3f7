/*
 * Turns API errors into JSON replies. Each builder here goes through api_error_response, which
 * takes the code's wire name from code_name and wraps code, message and optional details in one
 * "error" object. The HTTP status comes from the error value itself and is not derived from the
 * code.
 */
#include "api/errors.hpp"

#include <nlohmann/json.hpp>

namespace nuvrel::api {

// The switch has no default, so a compiler can warn when an enumerator lacks a name; the return
// after it covers values outside the enumeration.
std::string_view code_name(ApiErrorCode code) noexcept {
    switch (code) {
        case ApiErrorCode::BadRequest:
            return "BAD_REQUEST";
        case ApiErrorCode::InvalidPath:
            return "INVALID_PATH";
        case ApiErrorCode::Unauthorized:
            return "UNAUTHORIZED";
        case ApiErrorCode::VaultLocked:
            return "VAULT_LOCKED";
        case ApiErrorCode::ScopeInsufficient:
            return "SCOPE_INSUFFICIENT";
        case ApiErrorCode::ApprovalDenied:
            return "APPROVAL_DENIED";
        case ApiErrorCode::PairingClosed:
            return "PAIRING_CLOSED";
        case ApiErrorCode::NotFound:
            return "NOT_FOUND";
        case ApiErrorCode::BlockNotFound:
            return "BLOCK_NOT_FOUND";
        case ApiErrorCode::LabelConflict:
            return "LABEL_CONFLICT";
        case ApiErrorCode::PreconditionFailed:
            return "PRECONDITION_FAILED";
        case ApiErrorCode::InternalError:
            return "INTERNAL_ERROR";
        case ApiErrorCode::NotReady:
            return "NOT_READY";
    }
    return "INTERNAL_ERROR";
}

Response api_error_response(ApiError error) {
    using J = nlohmann::ordered_json;
    J inner;
    inner["code"] = std::string(code_name(error.code));
    inner["message"] = error.message;
    if (error.details_json) {
        // Parsing without exceptions gives a discarded value for text that is no JSON; such
        // details go out as a plain JSON string instead of failing the reply.
        auto d = J::parse(*error.details_json, nullptr, false);
        inner["details"] = d.is_discarded() ? J(*error.details_json) : d;
    }
    J body;
    body["error"] = std::move(inner);
    return json_reply(body, error.status);
}

Response api_fallback() {
    return api_error_response({404, ApiErrorCode::NotFound, "Route not found", std::nullopt});
}

Response not_ready_response() {
    return api_error_response({501, ApiErrorCode::NotReady, "not available in this build", std::nullopt});
}

}  // namespace nuvrel::api
