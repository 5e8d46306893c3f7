// Every variant's display text, payloads in their places.
#include "sync/sync_error.hpp"

#include <gtest/gtest.h>

namespace {

using nuvrel::sync::SyncError;

// The texts are compared in full, so a change of wording or punctuation fails here. Argument order
// matters in two rows: wrong_vault takes the local id first but its text names the server first,
// and version_mismatch(7, 6, 5) shows its first and third values, "v7" and "v5".
TEST(SyncError, DisplayTexts) {
    // Each row pairs a built error with its exact text. The second version_mismatch row takes a
    // negative number and the largest signed 64-bit value, to show that both print in full.
    struct Case {
        SyncError error;
        const char* text;
    } cases[] = {
        {SyncError::not_configured(), "sync not configured"},
        {SyncError::needs_password_unlock(),
         "sync needs a password unlock \u2014 please lock the vault and unlock with your password once to continue "
         "syncing"},
        {SyncError::unsupported_backend("ftp"), "sync backend not supported: ftp"},
        {SyncError::git("object not found"), "git error: object not found"},
        {SyncError::http("timed out"), "HTTP error: timed out"},
        {SyncError::auth("bad token"), "authentication failed: bad token"},
        {SyncError::io(nuvrel::base::IoError::from_errno(2)), "io error: No such file or directory (os error 2)"},
        {SyncError::conflict("x"), "sync conflict: x"},
        {SyncError::quota_exceeded(), "storage quota exceeded"},
        {SyncError::device_not_registered(), "device not registered"},
        {SyncError::reauth_required(), "reauth required \u2014 password changed on another device"},
        // The snapshot version (6) is carried, not shown.
        {SyncError::version_mismatch(7, 6, 5), "server at v7, we expected v5"},
        {SyncError::version_mismatch(-1, 0, 9223372036854775807), "server at v-1, we expected v9223372036854775807"},
        {SyncError::wrong_vault("local-id", "server-id"),
         "sync was set up for a different vault (server: server-id, this vault: local-id); nothing was sent or "
         "applied. Set sync up again from a device that holds the right vault, or restore this vault from your "
         "account"},
        {SyncError::json("missing field `x` at line 1 column 2"), "JSON error: missing field `x` at line 1 column 2"},
        {SyncError::other("lock poisoned"), "lock poisoned"},
    };
    // EXPECT_EQ doesn't stop the loop, so one run reports every row that differs.
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
    // The free function gives the same text as to_string(). It is called unqualified and found
    // through its argument's namespace, since only SyncError is imported above.
    EXPECT_EQ(sync_error_message(SyncError::quota_exceeded()), "storage quota exceeded");
}

}  // namespace
