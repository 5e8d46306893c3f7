// Connecting an AI tool: a client of its own, the local API switched on, and the snippet to paste.
#include "commands/ai_tool.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "api_client/mcp_entry.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/local_api.hpp"
#include "commands/log_targets.hpp"
#include "commands/register.hpp"
#include "vault/clients.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {

// Two spaces go in after every line break, on top of the two-space steps of dump(2). For an entry
// {"command":"x"} the first line is `"nuvrel": {`, the command line ends up four spaces in and the
// closing brace two.
std::string mcp_snippet(const nlohmann::ordered_json& entry) {
    const std::string pretty = entry.dump(2);
    std::string out = "\"nuvrel\": ";
    for (char ch : pretty) {
        out += ch;
        if (ch == '\n') out += "  ";
    }
    return out;
}

void register_ai_tool_commands(Bindings& b) {
    // The order matters: everything that can be refused without side effects comes first, then the
    // client is registered, and from there on each failing step that ends the command has to leave
    // through give_up.
    b.bind("connect_ai_tool", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(api, c.state<LocalApiState>("localApiState"));
        NUVREL_TRY(scope_arg, c.arg<std::string>("scope"));
        auto dir = vault->get_vault_path();
        if (!dir) return std::unexpected("Vault not open");
        vault::ClientScope scope;
        // Settled before registration, so an unknown scope word leaves no client behind.
        if (scope_arg == "notes")
            scope = vault::ClientScope::Notes;
        else if (scope_arg == "secrets")
            scope = vault::ClientScope::Secrets;
        else
            return std::unexpected(fmt::format("unknown scope '{}' \u2014 expected notes or secrets", scope_arg));
        auto reg = vault::register_api_client(*dir, "AI tool", scope, {}, std::nullopt);
        if (!reg) return std::unexpected("Could not create API client: " + reg.error().to_string());
        // A client whose token nobody will ever hold is taken back when a later step fails.
        const auto give_up = [&](std::string message) -> Outcome {
            // Wiped before the revocation, so the token is gone from here even when revoking
            // fails; that failure is only logged, and the caller still gets the message of the
            // step that failed first.
            reg->token.wipe();
            if (auto r = vault::revoke_client_and_grants(*dir, reg->client.id); !r)
                base::log::warn(kApiTarget, "Could not revoke the unused AI tool client: {}", r.error().to_string());
            return std::unexpected(std::move(message));
        };
        auto cfg = vault::read_config(*dir);
        // An absent setting counts as off. The settings are written only when the switch really
        // changes.
        if (!cfg.local_api_enabled.value_or(false)) {
            cfg.local_api_enabled = true;
            if (auto w = vault::write_config(*dir, cfg); !w)
                return give_up("Could not save config: " + w.error().to_string());
        }
        // A failed start is logged and does not end the command: the setting is already saved, and
        // the snippet can still be built if a port can be worked out below.
        if (!api->is_running())
            if (auto r = start_api_server(c, cfg.local_api_port); !r)
                base::log::error(kApiTarget, "Local API server failed: {}", r.error());
        // A server started earlier may listen elsewhere than the settings now say.
        auto port = api_client::mcp_entry_port(api->port(), cfg.local_api_port);
        if (!port) return give_up(port.error());
        std::string exe(4096, '\0');
        const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
        // The message is built from errno before give_up runs, since the calls inside it could
        // change errno.
        if (n < 0)
            return give_up(
                fmt::format("Failed to detect executable path: {}", base::IoError::from_errno(errno).to_string()));
        // readlink adds no terminating zero and returns the byte count, so the buffer is cut to
        // it: for /usr/bin/nuvrel it returns 15, and without the cut the path would drag thousands
        // of zero bytes along.
        exe.resize(static_cast<std::size_t>(n));
        // Has to come before the wipe, because it reads the token through a view.
        auto entry = api_client::build_mcp_server_entry(true, exe, reg->token.view(), *port);
        reg->token.wipe();
        nlohmann::ordered_json reply = nlohmann::ordered_json::object();
        reply["snippet"] = mcp_snippet(entry);
        reply["port"] = *port;
        reply["scope"] = scope_arg;
        return base::json::compact(reply);
    });
}

}  // namespace nuvrel::commands
