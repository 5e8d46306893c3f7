#pragma once
// The registry of local-API clients, `.securenotes/clients.json`: one named client per bearer
// token, of which only the SHA-256 is stored. Writers serialise on `clients.lock` (flock).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_lock.hpp"
#include "base/io_error.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"

namespace nuvrel::vault {

struct VaultConfig;

enum class ClientScope { Notes, Secrets };

// "Notes" / "Secrets" (files, logs); lower case in the pairing reply.
std::string_view scope_text(ClientScope s) noexcept;

struct ClientToken {
    std::string id;
    std::string name;
    ClientScope scope = ClientScope::Notes;
    std::string token_hash;
    std::string hint;
    base::UtcDateTime created_at;
    std::vector<std::string> namespaces;
    std::optional<std::string> kind;
    bool operator==(const ClientToken&) const = default;
};

struct ClientRegistry {
    std::uint32_t version = 0;
    std::vector<ClientToken> clients;
};

struct RegisteredClient {
    base::SecretString token;  // the only copy of the plain token
    ClientToken client;
};

std::filesystem::path clients_path(const std::filesystem::path& vault_dir);

std::expected<ClientRegistry, base::IoError> load_client_registry(const std::filesystem::path& vault_dir);
std::expected<ClientRegistry, std::string> parse_client_registry(std::string_view text);
std::string client_registry_to_json(const ClientRegistry& reg);
// One client as the registry stores it, compact.
std::string client_token_to_json(const ClientToken& client);
// The caller holds the registry lock.
std::expected<void, base::IoError> save_client_registry(const std::filesystem::path& vault_dir,
                                                        const ClientRegistry& reg);

// Held from before the read until after the rename of every change of clients.json.
// Held around every read-change-write of the registry, across processes.
struct RegistryLock {
    static std::expected<base::FileLock, base::IoError> acquire(const std::filesystem::path& vault_dir);
};

// Namespace refusals read "invalid folder name: " and the rule's message.
std::expected<RegisteredClient, base::IoError> register_api_client(const std::filesystem::path& vault_dir,
                                                                   std::string_view name, ClientScope scope,
                                                                   const std::vector<std::string>& namespaces,
                                                                   std::optional<std::string> kind);
// The rule's message for the first namespace registration would refuse (each trimmed, empty
// ones skipped), for a caller that names it without the prefix; none when all pass.
std::optional<std::string> refused_agent_namespace(const std::vector<std::string>& namespaces);

// Drops every client with exactly this id (the registry is rewritten either way), then, with the
// registry lock released, that client's standing approval grants. True when a client was removed.
std::expected<bool, base::IoError> revoke_client_and_grants(const std::filesystem::path& vault_dir,
                                                            std::string_view id);

// "nvrn_" or "nvrs_" and 64 lower-case hex digits of 32 random bytes.
std::expected<base::SecretString, base::IoError> generate_api_token(ClientScope scope);
ClientToken new_client_token(std::string name, ClientScope scope, std::string_view token,
                             std::vector<std::string> namespaces, std::optional<std::string> kind);
std::string token_hash(std::string_view token);
// The last client whose hash matches; every entry is compared, in constant time per entry.
std::optional<ClientToken> find_client_by_token(const std::vector<ClientToken>& clients, std::string_view token);
// The same client in place, for a caller that keeps the list alive; null when none.
const ClientToken* find_client_in(const std::vector<ClientToken>& clients, std::string_view token);
std::string token_hint(std::string_view token);
// "{label} on {host}", or the label alone without a host name.
std::string client_display_name(std::string_view label);
// Empty on success, else the refusal ("agent namespace must be 1-64 characters", ...).
std::optional<std::string> validate_agent_namespace(std::string_view ns);

// Moves the settings' old tokens into named clients; they leave the record in every case.
// Returns how many were registered.
std::expected<std::size_t, base::IoError> migrate_legacy_api_tokens(const std::filesystem::path& vault_dir,
                                                                    VaultConfig& cfg);

}  // namespace nuvrel::vault
