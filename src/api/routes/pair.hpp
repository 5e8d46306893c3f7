#pragma once
// POST /api/pair: the browser extension's one token per pairing window, outside the token layer.
#include "api/routes/frame.hpp"

namespace nuvrel::api {

Response api_pair(const RouteInput& in);

}  // namespace nuvrel::api
