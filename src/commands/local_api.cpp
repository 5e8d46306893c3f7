// The local API server's four commands and the start shared with the unlock.
#include "commands/local_api.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "commands/api_host.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/log_targets.hpp"
#include "commands/register.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {

// Gathers what a server run needs from the registry and hands it to LocalApiState::start. The
// result carries the port and already_running, so a caller can tell a fresh start from one that
// found a server up; a failure comes back as text, and logging it is left to the caller.
std::expected<api::StartedServer, std::string> start_api_server(Call& c, std::uint16_t port) {
    auto state = c.registry().try_state<LocalApiState>();
    auto runtime = c.runtime();
    // Either lookup can come back empty, and both are dereferenced below, so this check has to
    // come first.
    if (!state || !runtime) return std::unexpected("Server error: the runtime has stopped");
    // The sink belongs to the application and outlives every server run.
    std::shared_ptr<base::EventSink> events(std::shared_ptr<void>(), &c.events());
    // The events pointer has an empty owner: it counts no references and deletes nothing when the
    // host lets go of it.
    auto host = make_desktop_api_host(c.registry(), std::move(events), runtime);
    return state->start(std::move(host), *runtime, port);
}

// Replies are JSON text: json_string quotes a plain message, while the bare "null" is already JSON
// and is returned as it is.
void register_local_api_commands(Bindings& b) {
    b.bind("start_local_api", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(api, c.state<LocalApiState>("localApiState"));
        // Asked before the vault is looked at, so a running server gives this answer even when no
        // vault is open.
        if (api->is_running()) return json_string("already running");
        auto dir = vault->get_vault_path();
        if (!dir) return std::unexpected("Vault not open");
        const auto cfg = vault::read_config(*dir);
        // Bound before the reply, so the reply tells whether the server listens.
        auto r = start_api_server(c, cfg.local_api_port);
        if (!r) {
            base::log::error(kApiTarget, "Local API server failed: {}", r.error());
            return std::unexpected(r.error());
        }
        // Another start may have got in between the first check and this one; start reports that
        // as a success with the flag set, and the reply is the same as above.
        if (r->already_running) return json_string("already running");
        return json_string(fmt::format("started on port {}", r->port));
    });

    b.bind("stop_local_api", [](Call& c) -> Outcome {
        NUVREL_TRY(api, c.state<LocalApiState>("localApiState"));
        // The log line appears only when request_stop returns true. The reply is null either way,
        // so stopping a server that is not running is no error.
        if (api->request_stop()) base::log::info(kServerTarget, "Local API server shutdown signal sent");
        return std::string("null");
    });

    b.bind("local_api_status", [](Call& c) -> Outcome {
        NUVREL_TRY(api, c.state<LocalApiState>("localApiState"));
        nlohmann::ordered_json j;
        j["running"] = api->is_running();
        j["port"] = api->port();
        return base::json::compact(j);
    });

    b.bind("get_exe_path", [](Call&) -> Outcome {
        std::string buf(4096, '\0');
        // readlink writes no terminating zero and returns the number of bytes it wrote, so the
        // buffer is cut to n below: for /usr/bin/app n is 12, and the other zero bytes go.
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return std::unexpected(
                fmt::format("Failed to detect executable path: {}", base::IoError::from_errno(errno).to_string()));
        buf.resize(static_cast<std::size_t>(n));
        // A path on Linux may hold any bytes, but JSON text must be UTF-8. It is refused, not
        // repaired, since a repaired path would name another file.
        if (!base::utf8::is_valid(buf)) return std::unexpected("Executable path contains invalid UTF-8");
        return json_string(buf);
    });
}

}  // namespace nuvrel::commands
