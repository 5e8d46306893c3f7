// The vault-wide credential reports: password health and rotation due dates.
#include "base/time.hpp"
#include "commands/dispatcher.hpp"
#include "commands/open_vault.hpp"
#include "commands/page_replies.hpp"
#include "commands/register.hpp"
#include "utilities/password_health.hpp"
#include "utilities/rotation.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {

void register_utility_commands(Bindings& b) {
    b.bind("utility_password_health", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c, {.key = true}));
        auto report = utilities::scan_password_health(v.dir, *v.key);
        vault::wipe_key(v.key);
        if (!report) return page_error_message(report.error());
        return utilities::password_health_json(*report);
    });

    b.bind("utility_rotation_due", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c, {.key = true}));
        const std::uint32_t limit = vault::read_config(v.dir).rotation_reminder_days;
        auto report = utilities::scan_rotation_due(v.dir, *v.key, limit, base::UtcDateTime::now(v.vault->clock()));
        vault::wipe_key(v.key);
        if (!report) return page_error_message(report.error());
        return utilities::rotation_report_json(*report);
    });
}

}  // namespace nuvrel::commands
