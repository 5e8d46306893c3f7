// The SSH agent's three commands; they look neither at the open vault nor at its settings.
#include "commands/ssh_agent.hpp"

#include "base/expected.hpp"
#include "commands/api_host.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/register.hpp"
#include "ssh_agent/server.hpp"

namespace nuvrel::commands {

std::expected<std::string, std::string> start_ssh_agent_with_desktop_host(Call& c) {
    auto state = c.registry().try_state<SshAgentState>();
    auto runtime = c.runtime();
    if (!state || !runtime) return std::unexpected("SSH agent: the runtime has stopped");
    // The sink belongs to the application and outlives every agent run.
    std::shared_ptr<base::EventSink> events(std::shared_ptr<void>(), &c.events());
    auto host = make_desktop_api_host(c.registry(), std::move(events), runtime);
    return ssh_agent::launch_ssh_agent(state, std::move(host), *runtime);
}

void register_ssh_agent_commands(Bindings& b) {
    b.bind("start_ssh_agent", [](Call& c) -> Outcome {
        NUVREL_TRY(state, c.state<SshAgentState>("state"));
        (void)state;
        // Bound before the reply, so the reply tells whether the agent listens.
        auto r = start_ssh_agent_with_desktop_host(c);
        NUVREL_CHECK(r);
        return base::json::compact(nlohmann::ordered_json(*r));
    });

    b.bind("stop_ssh_agent", [](Call& c) -> Outcome {
        NUVREL_TRY(state, c.state<SshAgentState>("state"));
        ssh_agent::signal_ssh_agent_stop(*state);
        return std::string("null");
    });

    b.bind("ssh_agent_status", [](Call& c) -> Outcome {
        NUVREL_TRY(state, c.state<SshAgentState>("state"));
        nlohmann::ordered_json j;
        j["running"] = state->is_running();
        j["socket"] = ssh_agent::agent_socket_name();
        return base::json::compact(j);
    });
}

}  // namespace nuvrel::commands
