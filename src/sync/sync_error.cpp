/*
 * Turns a SyncError into the one text shown for it, choosing by kind which of the error's fields
 * are used.
 */
#include "sync/sync_error.hpp"

#include <fmt/format.h>

namespace nuvrel::sync {

std::string sync_error_message(const SyncError& e) {
    using K = SyncError::Kind;
    // Kinds with a fixed sentence ignore e.text, so a detail stored there is not shown.
    switch (e.kind) {
        case K::NotConfigured:
            return "sync not configured";
        case K::NeedsPasswordUnlock:
            return "sync needs a password unlock \u2014 please lock the vault and unlock with your password once to "
                   "continue syncing";
        case K::UnsupportedBackend:
            return "sync backend not supported: " + e.text;
        case K::Git:
            return "git error: " + e.text;
        case K::Http:
            return "HTTP error: " + e.text;
        case K::Auth:
            return "authentication failed: " + e.text;
        case K::Io:
            return "io error: " + e.text;
        case K::Conflict:
            return "sync conflict: " + e.text;
        case K::QuotaExceeded:
            return "storage quota exceeded";
        case K::DeviceNotRegistered:
            return "device not registered";
        case K::ReauthRequired:
            return "reauth required \u2014 password changed on another device";
        // Server version 7 with 6 expected reads "server at v7, we expected v6".
        case K::VersionMismatch:
            // The snapshot version is the engine's to use; the user sees the two others.
            return fmt::format("server at v{}, we expected v{}", e.server_version, e.expected_version);
        case K::WrongVault:
            // For this kind e.text holds the local vault id, not a message, so it fills the second
            // place.
            return fmt::format(
                "sync was set up for a different vault (server: {}, this vault: {}); nothing was sent or applied. Set "
                "sync up again from a device that holds the right vault, or restore this vault from your account",
                e.server_vault, e.text);
        case K::Json:
            return "JSON error: " + e.text;
        case K::Other:
            return e.text;
    }
    // Reached only when kind holds a value outside the enum; the switch has no default, so a
    // compiler can point out a kind without a text.
    return e.text;
}

std::string SyncError::to_string() const {
    return sync_error_message(*this);
}

}  // namespace nuvrel::sync
