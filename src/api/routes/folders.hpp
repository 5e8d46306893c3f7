#pragma once
// The folder routes: list and create (plain-text errors), rename and delete (ApiError bodies).
// A Notes client may not restructure a folder that holds, or may hold, a page with secrets; a
// client limited to memory namespaces may not touch a folder that holds another namespace.
#include <filesystem>
#include <optional>
#include <string_view>

#include "api/auth.hpp"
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

// None for a client without a namespace list. For one with a list, 403 when the folder (a
// checked folder path), as named or where it really lies, is "ai" or "ai/memory" (they hold
// every namespace: "folder '{}' spans every namespace; this client is restricted") or lies in
// a namespace outside the list, or when a page file under it on disk names such a namespace's
// folder in its front matter (both "client '{}' is not allowed memory namespace '{}'").
std::optional<TextError> refuse_foreign_namespace_folder(const std::filesystem::path& vault_dir, const AuthInfo& who,
                                                         std::string_view folder);

}  // namespace nuvrel::api
