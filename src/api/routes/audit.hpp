#pragma once
// The two audit reports for Secrets-scope clients: credential fields due for rotation, and
// secret material stored unencrypted in the pages. Refusals are plain text.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/auth.hpp"
#include "api/http.hpp"
#include "api/router.hpp"
#include "api/routes/frame.hpp"

namespace nuvrel::api::routes {

struct SecretStorageFinding {
    std::string page_path;
    std::string page_title;
    std::string kind;                  // "plaintext-secret-block" or the detector's name
    std::optional<std::string> label;  // block findings only
    std::optional<std::size_t> line;   // detector findings only, 1-based within the body
    bool operator==(const SecretStorageFinding&) const = default;
};

// Every page file of the vault, links not followed; per page its block findings first.
std::vector<SecretStorageFinding> audit_secret_storage(const std::filesystem::path& vault_dir);
std::string secret_storage_json(const std::vector<SecretStorageFinding>& findings);

// GET /api/audit/rotation
Response api_audit_rotation(const RouteInput& in);
// GET /api/audit/secrets
Response api_audit_secrets(const RouteInput& in);

}  // namespace nuvrel::api::routes
