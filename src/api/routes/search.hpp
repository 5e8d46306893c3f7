#pragma once
// GET /api/search: the best 50 index hits for a query, the same fields for every scope.
#include "api/routes/frame.hpp"

namespace nuvrel::api {

Response api_search(const RouteInput& in);

}  // namespace nuvrel::api
