/*
 * Collects the states, folder and key a handler asks for into one value, or fails with the first
 * thing missing. On success the folder is set and everything asked for is present, so callers
 * dereference it without checks of their own.
 */
#include "commands/open_vault.hpp"

#include "history/git_state.hpp"
#include "search/search_state.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {

std::expected<OpenVault, std::string> open_vault(const Call& c, const OpenVaultNeeds& needs) {
    OpenVault v;
    NUVREL_TRY(vault, c.state<VaultState>(needs.vault_param));
    v.vault = std::move(vault);
    if (needs.search) {
        NUVREL_TRY(search, c.state<SearchState>("searchState"));
        v.search = std::move(search);
    }
    if (needs.git) {
        NUVREL_TRY(git, c.state<GitState>("gitState"));
        v.git = std::move(git);
    }
    auto dir = v.vault->get_vault_path();
    if (needs.key) v.key = v.vault->get_master_key();
    // Has to come before the common check below, which would answer both cases with its single
    // text.
    if (needs.record_texts) {
        if (!dir) return std::unexpected(std::string("Vault not open"));
        if (needs.key && !v.key) return std::unexpected(std::string("Vault locked"));
    }
    // Every module's "not open" error reads the same.
    if (!dir || (needs.key && !v.key)) return std::unexpected(std::string("vault not open"));
    v.dir = std::move(*dir);
    return v;
}

}  // namespace nuvrel::commands
