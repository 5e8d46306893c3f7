#pragma once
// Queued browser logins carry the decrypted credentials of one vault: they end when its key goes
// and when another vault is opened, so none is handed out after that.
#include <filesystem>
#include <optional>

#include "commands/call.hpp"

namespace nuvrel::commands {

void end_queued_logins(const Call& c);
// After an open: ends them when the vault now open is not `before`.
void end_queued_logins_if_switched(const Call& c, const std::optional<std::filesystem::path>& before);

}  // namespace nuvrel::commands
