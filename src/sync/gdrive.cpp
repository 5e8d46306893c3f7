/*
 * Tells from two macros fixed at compile time whether the OAuth client is configured, and wraps
 * the header's message as the error for when it is not.
 */
#include "sync/gdrive.hpp"

#include <string>

#ifndef NUVREL_GOOGLE_CLIENT_ID
#define NUVREL_GOOGLE_CLIENT_ID ""
#endif
#ifndef NUVREL_GOOGLE_CLIENT_SECRET
#define NUVREL_GOOGLE_CLIENT_SECRET ""
#endif

namespace nuvrel::sync {

bool gdrive_client_configured() noexcept {
    return !std::string_view(NUVREL_GOOGLE_CLIENT_ID).empty() && !std::string_view(NUVREL_GOOGLE_CLIENT_SECRET).empty();
}

SyncError gdrive_not_configured() {
    return SyncError::other(std::string(kGdriveNotConfigured));
}

}  // namespace nuvrel::sync
