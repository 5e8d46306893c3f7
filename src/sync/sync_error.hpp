/*
 * Carries a failure as a plain value: a kind, and the details that belong to that kind. The static
 * functions fill the matching fields, and sync_error_message reads them back by kind. A new kind
 * therefore needs its enumerator, a way to fill its fields and a case in that function.
 */
#pragma once
// The error of every sync operation: fifteen kinds, each with its fixed display text.
#include <cstdint>
#include <string>

#include "base/io_error.hpp"

namespace nuvrel::sync {

struct SyncError {
    enum class Kind {
        NotConfigured,
        NeedsPasswordUnlock,
        UnsupportedBackend,
        Git,
        Http,
        Auth,
        Io,
        Conflict,
        QuotaExceeded,
        DeviceNotRegistered,
        ReauthRequired,
        VersionMismatch,
        WrongVault,
        Json,
        Other,
    };

    // A default-made error is Other with no text, so it displays as an empty string.
    Kind kind = Kind::Other;
    // UnsupportedBackend: the name; Git, Http, Json: the library's message; Auth, Conflict,
    // Other: the text; Io: the system's message; WrongVault: the local vault id.
    std::string text;
    std::string server_vault;                                                     // WrongVault
    std::int64_t server_version = 0, snapshot_version = 0, expected_version = 0;  // VersionMismatch

    // Sets only kind and text; version_mismatch and wrong_vault add their own fields afterwards.
    static SyncError make(Kind k, std::string t = {}) {
        SyncError e;
        e.kind = k;
        e.text = std::move(t);
        return e;
    }
    static SyncError not_configured() { return make(Kind::NotConfigured); }
    static SyncError needs_password_unlock() { return make(Kind::NeedsPasswordUnlock); }
    static SyncError unsupported_backend(std::string name) { return make(Kind::UnsupportedBackend, std::move(name)); }
    static SyncError git(std::string library_text) { return make(Kind::Git, std::move(library_text)); }
    static SyncError http(std::string client_text) { return make(Kind::Http, std::move(client_text)); }
    static SyncError auth(std::string t) { return make(Kind::Auth, std::move(t)); }
    // Only the message is kept, so a caller cannot get the original IoError back from the result.
    static SyncError io(const base::IoError& e) { return make(Kind::Io, e.to_string()); }
    static SyncError conflict(std::string t) { return make(Kind::Conflict, std::move(t)); }
    static SyncError quota_exceeded() { return make(Kind::QuotaExceeded); }
    static SyncError device_not_registered() { return make(Kind::DeviceNotRegistered); }
    static SyncError reauth_required() { return make(Kind::ReauthRequired); }
    // All three arguments have the same type, so swapped ones still compile. The order is server,
    // snapshot, expected: (7, 5, 6) displays 7 and 6, while 5 is only stored.
    static SyncError version_mismatch(std::int64_t server, std::int64_t snapshot, std::int64_t expected) {
        SyncError e = make(Kind::VersionMismatch);
        e.server_version = server;
        e.snapshot_version = snapshot;
        e.expected_version = expected;
        return e;
    }
    // The local id comes first here, though the message prints the server's first: ("a", "b")
    // gives "server: b, this vault: a".
    static SyncError wrong_vault(std::string local, std::string server) {
        SyncError e = make(Kind::WrongVault, std::move(local));
        e.server_vault = std::move(server);
        return e;
    }
    static SyncError json(std::string library_text) { return make(Kind::Json, std::move(library_text)); }
    static SyncError other(std::string t) { return make(Kind::Other, std::move(t)); }

    // The display text (sync_error_message).
    std::string to_string() const;
};

std::string sync_error_message(const SyncError& e);

}  // namespace nuvrel::sync
