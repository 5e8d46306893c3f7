#pragma once
// The routes that change one attribute of a page (archived, pinned, tags, title) or move it
// into another folder. Errors are ApiError bodies; a Notes client reaches only pages that can
// be shown to hold no secrets.
#include "api/routes/frame.hpp"

namespace nuvrel::api {

Response api_archive_page(const RouteInput& in);
Response api_pin_page(const RouteInput& in);
Response api_set_page_tags(const RouteInput& in);
Response api_set_page_title(const RouteInput& in);
Response api_move_page(const RouteInput& in);

}  // namespace nuvrel::api
