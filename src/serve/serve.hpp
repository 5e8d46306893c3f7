#pragma once
// `serve run`: one vault's local API (and optionally the SSH agent) from a foreground process,
// unlocked from a serve key file, every request decided by the policy.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/host.hpp"
#include "base/runtime.hpp"
#include "serve/policy.hpp"
#include "ssh_agent/agent_state.hpp"

namespace nuvrel::vault {
class VaultState;
}
namespace nuvrel::history {
class GitState;
}

namespace nuvrel::serve {

// The headless host: states of its own, decisions by the policy, nobody to ask. It reports
// `agent`, which the caller launches and stops.
std::shared_ptr<api::ApiHost> make_headless_host(std::weak_ptr<base::Runtime> runtime, std::vector<Rule> rules,
                                                 std::shared_ptr<vault::VaultState> vault,
                                                 std::shared_ptr<history::GitState> git,
                                                 std::shared_ptr<const ssh_agent::SshAgentState> agent);

// Blocks until serve mode ends: after SIGINT or SIGTERM and the final commit.
std::expected<void, std::string> run_serve(const std::filesystem::path& vault, const std::filesystem::path& key_file,
                                           const std::filesystem::path& policy, std::uint16_t port, bool ssh_agent);

}  // namespace nuvrel::serve
