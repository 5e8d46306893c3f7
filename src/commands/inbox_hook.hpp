#pragma once
// The unlock's inbox hook, shared by every way of unlocking (password now; the biometric unlock
// sets the same hook into its UnlockServices once it is built).
#include <filesystem>
#include <functional>
#include <memory>

#include "base/secret.hpp"
#include "commands/call.hpp"

namespace nuvrel::commands {

// Starts the inbox of the vault just opened: its imports are indexed, recorded and announced
// ("pages-changed") through the call's application.
std::function<void(const std::filesystem::path& vault, base::SecretBytes key)> inbox_start_hook(
    Call& c, std::shared_ptr<InboxState> inbox, std::shared_ptr<SearchState> search, std::shared_ptr<GitState> git);

}  // namespace nuvrel::commands
