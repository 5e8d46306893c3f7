#pragma once
// The error value of the API's route handlers and its JSON reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.hpp"

namespace nuvrel::api {

enum class ApiErrorCode {
    BadRequest,
    InvalidPath,
    Unauthorized,
    VaultLocked,
    ScopeInsufficient,
    ApprovalDenied,
    PairingClosed,
    NotFound,
    BlockNotFound,
    LabelConflict,
    PreconditionFailed,
    InternalError,
    NotReady,
};

// "BAD_REQUEST", "NOT_FOUND", ...
std::string_view code_name(ApiErrorCode code) noexcept;

struct ApiError {
    std::uint16_t status = 500;
    ApiErrorCode code = ApiErrorCode::InternalError;
    std::string message;
    std::optional<std::string> details_json;  // a JSON text; none leaves the key out
};

// {"error":{"code":..,"message":..[,"details":..]}} as application/json with the error's status.
Response api_error_response(ApiError error);
// The catch-all for paths no route matches.
Response api_fallback();
// Routes of subsystems this build does not carry.
Response not_ready_response();

}  // namespace nuvrel::api
