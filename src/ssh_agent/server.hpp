#pragma once
// The SSH agent service on its Unix socket ($XDG_RUNTIME_DIR/nuvrel/ssh-agent.sock, folder 0700,
// socket 0600, peers of another user closed unanswered): one accept loop on the shared runtime,
// one task per connection, the running state kept in an SshAgentState.
#include <expected>
#include <memory>
#include <string>

#include "api/host.hpp"
#include "base/runtime.hpp"
#include "ssh_agent/agent_state.hpp"

namespace nuvrel::ssh_agent {

// The socket's path as the replies name it.
std::string agent_socket_name();

// Binds and listens before it answers: the socket's path (also when an agent already serves),
// or "cannot create pipe {path}: {reason}". A live socket at the path (another agent) or a file
// that is no socket is left alone and refused; a dead socket is replaced.
std::expected<std::string, std::string> launch_ssh_agent(std::shared_ptr<SshAgentState> state,
                                                         std::shared_ptr<api::ApiHost> host, base::Runtime& runtime);

// Stops accepting: the socket goes at once, its loop ends soon after; open connections go on.
void signal_ssh_agent_stop(SshAgentState& state);

// For the end of the process: the stop, and every open connection closed.
void shutdown_ssh_agent(SshAgentState& state);

}  // namespace nuvrel::ssh_agent
