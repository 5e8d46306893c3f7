#pragma once
// The page routes: read one page (secrets opened or redacted by scope), list pages, create,
// replace and delete a page, each named by its path or its id. Every refusal is plain text.
#include "api/routes/frame.hpp"

namespace nuvrel::api {

Response api_get_page(const RouteInput& in);
Response api_list_pages(const RouteInput& in);
Response api_create_page(const RouteInput& in);
Response api_update_page(const RouteInput& in);
Response api_delete_page(const RouteInput& in);

}  // namespace nuvrel::api
