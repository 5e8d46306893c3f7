#pragma once
// Standing approvals: `.securenotes/internal/approval-grants.json`, one grant per client, target
// and action the user answered "always" for. Every change of the file runs under an exclusive
// flock on `approval-grants.lock` beside it, across processes.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_lock.hpp"
#include "base/io_error.hpp"
#include "base/time.hpp"

namespace nuvrel::vault {

struct Grant {
    std::string client_id;
    std::string client_name;
    std::string target;
    // The approved action; a grant never covers another action on the same target.
    std::string action;
    base::UtcDateTime granted_at;
    bool operator==(const Grant&) const = default;
};

std::filesystem::path approval_grants_path(const std::filesystem::path& vault_dir);

// Held around every read-change-write of the grants file.
std::expected<base::FileLock, base::IoError> acquire_grants_lock(const std::filesystem::path& vault_dir);

// {"grants":[...]} with all five keys per grant required; anything else reads as no grants.
std::vector<Grant> parse_approval_grants(std::string_view text);
// Pretty-printed, two-space indentation, no final newline.
std::string approval_grants_to_json(const std::vector<Grant>& grants);

// A missing, unreadable or malformed file gives no grants; never fails.
std::vector<Grant> load_approval_grants(const std::filesystem::path& vault_dir);
// The caller holds the grants lock.
std::expected<void, base::IoError> save_approval_grants(const std::filesystem::path& vault_dir,
                                                        const std::vector<Grant>& grants);

// True when a grant has exactly this client, target and action.
bool has_approval_grant(const std::vector<Grant>& grants, std::string_view client_id, std::string_view target,
                        std::string_view action);

// Under the lock: drops the grants equal in client, target and action and appends `grant`.
std::expected<void, base::IoError> add_approval_grant(const std::filesystem::path& vault_dir, Grant grant);
// Under the lock: drops every grant of this client and target (any action); false and no write
// when none matched.
std::expected<bool, base::IoError> revoke_approval_grant(const std::filesystem::path& vault_dir,
                                                         std::string_view client_id, std::string_view target);
// Under the lock: drops every grant of this client; 0 and no write when it held none.
std::expected<std::size_t, base::IoError> remove_client_grants(const std::filesystem::path& vault_dir,
                                                               std::string_view client_id);

}  // namespace nuvrel::vault
