#pragma once
// The follow-up the interface asks for once a vault is open: the agent-memory folder and the
// move of legacy memories into it, this computer's entry in the device registry and a
// statistics snapshot when the last one is older than 20 hours. Only a closed vault fails it.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::search {
class SearchState;
}

namespace nuvrel::commands {

// "desktop-" and the lower-case hex (no leading zeros) of SipHash-1-3, zero keys, over the
// folder path's bytes.
std::string current_device_id(const std::filesystem::path& vault_dir);
// COMPUTERNAME, HOSTNAME (set counts, even when empty), /etc/hostname trimmed, else "Desktop".
std::string current_device_name();
// This computer entered in the vault's device registry as its current device. A failure is
// dropped: the registry records use and never keeps a vault from opening.
void enter_this_device(const std::filesystem::path& vault_dir, const base::Clock& clock);

// Moves `.agent/<namespace>/*.md` into `ai/memory/<namespace>`; answers the vault-relative
// paths moved, or the text of a listing failure. A memory is never lost: a name taken in the
// target is deleted only when both files hold the same bytes, otherwise the page takes the
// next free name. No link is entered or moved.
std::expected<std::vector<std::string>, std::string> migrate_legacy_memories(const std::filesystem::path& vault_dir,
                                                                             const base::Clock& clock);

// The body of `post_unlock_init`: the error is "Vault not open", nothing else fails it.
std::expected<void, std::string> post_unlock_init_body(vault::VaultState& vault, search::SearchState* search,
                                                       base::EventSink& events);

}  // namespace nuvrel::commands
