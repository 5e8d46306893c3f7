#pragma once
// The agent's identities: OpenSSH private keys kept in the secret blocks of pages tagged
// "ssh-key". Nothing is cached; every call reads the vault again.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "pages/secret.hpp"
#include "ssh_keys/openssh_key.hpp"

namespace nuvrel::ssh_keys {

// The public description of one identity; never holds private material.
struct AgentKey {
    std::string page;  // vault-relative, "/"-separated
    std::string page_title;
    std::string label;
    PublicKey public_key;
    std::vector<std::uint8_t> key_blob;
    std::string comment;  // "label (title)"
};

// Pages in path order, blocks in body order; unusable blocks are skipped (logged when their key
// cannot be opened). Never fails.
std::vector<AgentKey> load_agent_keys(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> master_key);

// Opens the private key of one decrypted block with its "passphrase" field when needed.
std::expected<PrivateKey, std::string> block_to_agent_key(const std::vector<pages::SecretField>& fields);

}  // namespace nuvrel::ssh_keys
