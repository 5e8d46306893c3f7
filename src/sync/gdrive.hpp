#pragma once
// The Drive backend's authorisation. Its OAuth client is fixed when the program is built; this
// build carries no Drive backend.
#include <string_view>

#include "sync/sync_error.hpp"

namespace nuvrel::sync {

inline constexpr std::string_view kGdriveNotConfigured =
    "Google Drive credentials not configured (GOOGLE_CLIENT_ID / GOOGLE_CLIENT_SECRET)";

// Whether both build-time settings GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET are set.
bool gdrive_client_configured() noexcept;

// The refusal of sync_v2_gdrive_auth while the client is not configured.
SyncError gdrive_not_configured();

}  // namespace nuvrel::sync
