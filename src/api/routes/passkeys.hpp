#pragma once
// The passkey routes of the paired browser extension: list, register, authenticate.
#include "api/routes/frame.hpp"

namespace nuvrel::api {

Response api_list_passkeys(const RouteInput& in);
Response api_register_passkey(const RouteInput& in);
Response api_authenticate_passkey(const RouteInput& in);

}  // namespace nuvrel::api
