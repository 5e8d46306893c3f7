// Passkey commands: the interface lists the vault's passkeys and deletes one by credential id.
#include <nlohmann/json.hpp>

#include "browser/passkey_listing.hpp"
#include "browser/passkey_store.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/open_vault.hpp"
#include "commands/page_replies.hpp"
#include "commands/register.hpp"

namespace nuvrel::commands {

// Both commands need the key, since the passkey store is called with it; the handlers stay thin
// and leave the vault work to that store.
void register_passkey_commands(Bindings& b) {
    b.bind("list_passkeys", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c, {.key = true}));
        const auto entries = browser::list_passkeys(v.dir, *v.key);
        return base::json::compact(browser::kPasskeyListed<browser::PasskeyEntry>.objects(entries));
    });

    b.bind("delete_passkey", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("pagePath"));
        NUVREL_TRY(credential_id, c.arg<std::string>("credentialId"));
        NUVREL_TRY(v, open_vault(c, {.key = true}));
        // The store fails with a page error, so the text comes from the same helper the page
        // commands use.
        auto deleted = browser::delete_passkey(v.dir, *v.key, path, credential_id);
        if (!deleted) return page_error_message(deleted.error());
        // Success has no data to report, so the reply is the JSON text null, not an empty string.
        return std::string("null");
    });
}

}  // namespace nuvrel::commands
