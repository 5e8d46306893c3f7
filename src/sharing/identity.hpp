#pragma once
// The vault's identity towards the sharing service, kept in
// .securenotes/internal/sharing-identity.json (owner-only).
#include <filesystem>
#include <optional>
#include <string>

namespace nuvrel::sharing {

struct SharingIdentity {
    std::string device_id;  // 32 lower-case hex digits
    std::optional<std::string> email;
    bool email_verified = false;
};

std::filesystem::path identity_file(const std::filesystem::path& vault_dir);

// Never fails: a vault without a readable identity gets a fresh one, stored at once (a failed
// store is not reported).
SharingIdentity read_sharing_identity(const std::filesystem::path& vault_dir);
// False when it could not be stored; callers carry on.
bool write_sharing_identity(const std::filesystem::path& vault_dir, const SharingIdentity& identity);

}  // namespace nuvrel::sharing
