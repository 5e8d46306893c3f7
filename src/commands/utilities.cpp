// The vault-wide credential reports: password health and rotation due dates.
#include "base/time.hpp"
#include "commands/dispatcher.hpp"
#include "commands/page_replies.hpp"
#include "commands/register.hpp"
#include "utilities/password_health.hpp"
#include "utilities/rotation.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {

namespace {

// A report over the open vault; the key is wiped once the scan is done.
template <class Scan>
Outcome scan_with_key(const Call& c, Scan scan) {
    NUVREL_TRY(vault, c.state<VaultState>("state"));
    auto dir = vault->get_vault_path();
    auto key = vault->get_master_key();
    // One of the two can be present without the other, so the key is wiped on this path as well;
    // otherwise a missing folder would leave a key copy in memory.
    if (!dir || !key) {
        vault::wipe_key(key);
        return page_error_message(pages::PageError::vault_not_open());
    }
    // The result is kept in a local so that the wipe runs after the scan and before the return,
    // for a failed report as much as a good one. The scan sees the key by reference and must not
    // hold on to it.
    Outcome out = scan(*vault, *dir, *key);
    vault::wipe_key(key);
    return out;
}

}  // namespace

void register_utility_commands(Bindings& b) {
    b.bind("utility_password_health", [](Call& c) -> Outcome {
        return scan_with_key(c, [](VaultState&, const auto& dir, const auto& key) -> Outcome {
            auto report = utilities::scan_password_health(dir, key);
            if (!report) return page_error_message(report.error());
            return utilities::password_health_json(*report);
        });
    });

    b.bind("utility_rotation_due", [](Call& c) -> Outcome {
        return scan_with_key(c, [](VaultState& vault, const auto& dir, const auto& key) -> Outcome {
            // The limit is asked for on each call, so the reminder setting in force at that moment
            // decides which credentials are due.
            const std::uint32_t limit = vault::read_config(dir).rotation_reminder_days;
            // The time comes from the vault's clock, so a replaced clock also moves the due dates.
            auto report = utilities::scan_rotation_due(dir, key, limit, base::UtcDateTime::now(vault.clock()));
            if (!report) return page_error_message(report.error());
            return utilities::rotation_report_json(*report);
        });
    });
}

}  // namespace nuvrel::commands
