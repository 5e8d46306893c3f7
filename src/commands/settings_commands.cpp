// The vault settings commands.
#include "base/json.hpp"
#include "base/secret.hpp"
#include "commands/dispatcher.hpp"
#include "commands/register.hpp"
#include "vault/settings.hpp"
#include "vault/timers.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {

// Binds three commands that read, store and reset a vault's configuration through the vault
// module. Each handler resolves the vault state and turns a module error into its text. The two
// that change the configuration call apply_lock_minutes after the change has succeeded, so a
// failed store or reset returns before that step; the plain read leaves it out.
void register_settings_commands(Bindings& b) {
    b.bind("get_vault_config", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        auto text = vault::get_vault_config(*vault);
        if (!text) return std::unexpected(text.error().to_string());
        return *text;
    });

    b.bind("set_vault_config", [](Call& c) -> Outcome {
        NUVREL_TRY(text, c.arg_json_text("config"));
        auto incoming = vault::parse_config_json(text);
        if (!incoming) return std::unexpected(c.invalid_args("config", incoming.error()));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        // The account token is a member of the record the window saves after linking an account.
        std::optional<base::SecretString> token;
        // The same text is parsed a second time because the token is looked up in the raw object,
        // not in the parsed configuration. A missing or non-string account_token leaves token
        // empty, and the store call then gets a null pointer.
        if (auto doc = base::json::parse(text); doc && doc->root().kind() == base::json::Kind::Object)
            if (const auto* t = doc->root().find("account_token"); t && t->kind() == base::json::Kind::String)
                token.emplace(t->as_string());
        if (auto r = vault::set_vault_config(*vault, *incoming, token ? &*token : nullptr); !r)
            return std::unexpected(r.error().to_string());
        vault::apply_lock_minutes(*vault);
        return "null";
    });

    b.bind("reset_to_defaults", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        auto reply = vault::reset_to_defaults(*vault);
        if (!reply) return std::unexpected(reply.error().to_string());
        vault::apply_lock_minutes(*vault);
        return *reply;
    });
}

}  // namespace nuvrel::commands
