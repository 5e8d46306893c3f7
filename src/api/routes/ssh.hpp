#pragma once
// GET /api/ssh/identities: whether the SSH agent serves, its socket, and the vault's identities
// (public material only; not a secret read).
#include "api/routes/frame.hpp"

namespace nuvrel::api {

Response list_ssh_identities(const RouteInput& in);

}  // namespace nuvrel::api
