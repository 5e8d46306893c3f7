#pragma once
// What runs for a vault once its keys and folder are stored: search, history, sync, the last
// vault's name, local API, SSH agent, help pages, the .gitignore block, the setup mark, legacy
// tokens, the activity clock, the watchers and the inbox. Nothing here fails the unlock.
#include <filesystem>

#include "vault/unlock.hpp"

namespace nuvrel::vault {

void run_post_unlock(VaultState& vault, const std::filesystem::path& dir, VaultConfig& cfg, UnlockServices& services);

// `last-vault.txt` in the application-data folder: the folder text, no line feed. A failure is
// logged, never returned.
void write_last_vault(const std::filesystem::path& app_data_dir, const std::filesystem::path& vault_dir);

// Marks an existing vault with page files outside `help` as having seen the setup. Never fails.
void mark_setup_complete(const std::filesystem::path& vault_dir);

}  // namespace nuvrel::vault
