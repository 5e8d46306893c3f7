#pragma once
// GET /api/status: that the API answers, the version, the vault, the mode and the caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/routes/frame.hpp"
#include "vault/clients.hpp"

namespace nuvrel::api {

Response api_status(const RouteInput& in);

// What the reply tells.
struct StatusFields {
    std::optional<std::uint64_t> synced;
    bool unlocked = false;
    std::string_view mode;
    std::string_view client_id;
    std::string_view client_name;
    vault::ClientScope scope = vault::ClientScope::Notes;
};
// The reply's text, written directly; the `_reference` form builds it as a JSON tree.
std::string status_json(const StatusFields& f);
std::string status_json_reference(const StatusFields& f);

}  // namespace nuvrel::api
