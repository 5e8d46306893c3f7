// Sync commands whose work exists: configuring the git scheduler's slot.
#include <optional>

#include "commands/dispatcher.hpp"
#include "commands/register.hpp"
#include "history/sync_scheduler.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {

void register_sync_commands(Bindings& b) {
    b.bind("sync_configure", [](Call& c) -> Outcome {
        NUVREL_TRY(backend, c.arg<std::string>("backend"));
        // Accepted for the front end's sake; the scheduler slot takes neither.
        NUVREL_TRY(remote_url, c.arg<std::optional<std::string>>("remoteUrl"));
        NUVREL_TRY(interval, c.arg<std::optional<std::uint64_t>>("intervalSecs"));
        (void)remote_url;
        (void)interval;
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(sync, c.state<SyncState>("syncState"));
        if (!vault->get_vault_path()) return std::unexpected(std::string("sync not configured"));
        if (auto r = history::configure_sync_scheduler(*sync, backend); !r)
            return std::unexpected(r.error().to_string());
        return std::string("null");
    });
}

}  // namespace nuvrel::commands
