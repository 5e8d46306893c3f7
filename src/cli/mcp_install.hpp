#pragma once
// `mcp install`, `mcp doctor` and `mcp clients`: tokens registered in the vault and written into
// the AI clients' files, and the check of every installed entry against the vault and the app.
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "cli/mcp_config.hpp"
#include "cli/record.hpp"
#include "vault/clients.hpp"

namespace nuvrel::cli {

// Positions in the scan order, and the ids of every registry client of kind "shared".
struct SharedTokenPlan {
    std::vector<std::size_t> refresh;
    std::vector<std::size_t> kept;
    std::vector<std::string> shared_ids;
};

// Entries with an unknown or shared token are refreshed, project tokens kept, own tokens
// refreshed only for the selected clients.
SharedTokenPlan plan_shared_token_refresh(const std::vector<vault::ClientToken>& clients,
                                          const std::vector<McpConfigEntry>& entries,
                                          const std::vector<McpClientKind>& selection);

// The names as given, trimmed and lower-cased, each client once; else "Unknown client '{}'.
// Supported: ...".
std::expected<std::vector<McpClientKind>, std::string> select_mcp_clients(const std::vector<std::string>& names);

// Everything but the failure goes to standard output.
std::expected<void, std::string> install_mcp_clients(const cmd::Mcp& record);

}  // namespace nuvrel::cli
