#pragma once
// The folder routes: list and create (plain-text errors), rename and delete (ApiError bodies).
// A Notes client may not restructure a folder that holds, or may hold, a page with secrets.
#include <filesystem>
#include <optional>
#include <string_view>

#include "api/errors.hpp"
#include "api/routes/frame.hpp"

namespace nuvrel::api {

Response api_list_folders(const RouteInput& in);
Response api_create_folder(const RouteInput& in);
Response api_rename_folder(const RouteInput& in);
Response api_delete_folder(const RouteInput& in);

// None for a Secrets client. For a Notes client 403 SCOPE_INSUFFICIENT when a page whose
// front matter names the folder (or one below it), or any page file lying under the folder on
// disk, is encrypted or holds a secret block; also when one of them cannot be read.
std::optional<ApiError> refuse_notes_folder_change(const std::filesystem::path& vault_dir, std::string_view folder,
                                                   vault::ClientScope scope);

}  // namespace nuvrel::api
