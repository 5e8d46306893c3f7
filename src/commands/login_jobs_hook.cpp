/*
 * Ends the queued browser jobs, at once or only when the open vault's path differs from an earlier
 * one; a missing state makes both calls do nothing.
 */
#include "commands/login_jobs_hook.hpp"

#include "commands/states.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {

void end_queued_logins(const Call& c) {
    if (auto jobs = c.state<BrowserJobs>("browserJobs")) (*jobs)->end_queued_jobs();
}

void end_queued_logins_if_switched(const Call& c, const std::optional<std::filesystem::path>& before) {
    auto vault = c.state<VaultState>("state");
    if (!vault) return;
    // An empty path counts as a value too: going from no vault to an open one is a switch.
    if ((*vault)->get_vault_path() != before) end_queued_logins(c);
}

}  // namespace nuvrel::commands
