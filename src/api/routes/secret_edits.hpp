#pragma once
// The routes that edit one secret block of a page: remove it, change or add its fields, give
// it a new label. Secrets clients only; the page is opened with the vault key, edited in plain
// form and sealed again before it is written. If-Match makes an edit conditional.
#include "api/routes/frame.hpp"

namespace nuvrel::api {

Response api_delete_secret(const RouteInput& in);
Response api_patch_secret(const RouteInput& in);
Response api_rename_secret(const RouteInput& in);

}  // namespace nuvrel::api
