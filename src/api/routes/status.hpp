#pragma once
// GET /api/status: that the API answers, the version, the vault, the mode and the caller.
#include "api/routes/frame.hpp"

namespace nuvrel::api {

Response api_status(const RouteInput& in);

}  // namespace nuvrel::api
