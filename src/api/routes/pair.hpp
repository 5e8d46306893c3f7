#pragma once
// POST /api/pair: the browser extension's one token per pairing window, outside the token layer.
#include "api/http.hpp"
#include "api/router.hpp"

namespace nuvrel::api {

Response api_pair(const ApiContext& ctx);

}  // namespace nuvrel::api
