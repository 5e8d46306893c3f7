#pragma once
// What the agent does for its two requests, apart from the socket: the identity list and the
// steps of a signature, so the connection can wait for the user between them without a thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/auth.hpp"
#include "api/host.hpp"
#include "base/secret.hpp"
#include "ssh_agent/protocol.hpp"
#include "ssh_keys/agent_keys.hpp"
#include "vault/clients.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::ssh_agent {

// Every SSH client of the agent counts as this one client in the limit, approvals, policy and log.
inline constexpr std::string_view kAgentClientId = "ssh-agent";
inline constexpr std::string_view kAgentClientName = "SSH agent";
api::AuthInfo agent_auth_info();
vault::ClientToken agent_client();

// The open vault's identities; none while it is locked.
std::vector<ssh_keys::AgentKey> load_agent_identities(api::ApiHost& host);

// The keys the agent opened in this vault state, kept until its master key is wiped or replaced.
// Taken before the master key is read, so what a lock drops is never refilled with its key.
std::shared_ptr<ssh_keys::KeptKeys> kept_agent_keys(vault::VaultState& vault);

class SignAttempt {
public:
    SignAttempt(api::ApiHost& host, AgentSignRequest request);

    enum class Next { Refuse, Ask, Sign };
    struct Decision {
        Next next = Next::Refuse;
        std::string reason;  // for Refuse
    };
    // Vault, key, settings, the read limit and the host's policy; writes the 429 and 403 lines.
    Decision decide();

    // For the approval question, once decide() said Ask.
    const std::filesystem::path& vault_dir() const { return dir_; }
    const std::string& page() const { return key_.page; }
    std::string tool_name() const;
    std::uint32_t recent_reads() const { return recent_reads_; }

    // The user refused or did not answer: the 403 line and the refusal reason.
    std::string refused_by_user();
    // Reads the key's page again and signs with the key its block opens (kept from an earlier
    // signature when the block is unchanged): the signature blob, or the refusal reason after
    // the 500 line. The 200 line on success.
    std::expected<std::vector<std::uint8_t>, std::string> sign();

private:
    void log_access(std::uint16_t status);

    api::ApiHost& host_;
    AgentSignRequest request_;
    std::chrono::steady_clock::time_point start_;
    std::filesystem::path dir_;
    std::optional<base::SecretBytes> master_key_;
    std::shared_ptr<ssh_keys::KeptKeys> kept_;
    ssh_keys::AgentKey key_;
    std::uint32_t recent_reads_ = 0;
};

}  // namespace nuvrel::ssh_agent
