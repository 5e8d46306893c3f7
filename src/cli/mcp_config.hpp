#pragma once
// The AI clients' own configuration files that start this program as their MCP server: where each
// client keeps its file, how the "nuvrel" entry is merged into it, and which files on this machine
// already hold one. Every error is the text the command prints.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "vault/api_port.hpp"

namespace nuvrel::cli {

// The order is that of every listing, scan and "Supported:" list.
enum class McpClientKind { ClaudeCode, ClaudeDesktop, Cursor, Windsurf, GeminiCli, Codex };
inline constexpr std::array<McpClientKind, 6> kMcpClientKinds = {
    McpClientKind::ClaudeCode, McpClientKind::ClaudeDesktop, McpClientKind::Cursor,
    McpClientKind::Windsurf,   McpClientKind::GeminiCli,     McpClientKind::Codex};

// "claude-code", "claude-desktop", "cursor", "windsurf", "gemini-cli", "codex".
std::string_view mcp_client_id(McpClientKind client) noexcept;
// The folders the paths start from: home, the configuration home, the working folder.
struct McpFolders {
    std::filesystem::path home;
    std::filesystem::path roaming;
    std::filesystem::path project;
};

// One installed entry found on this machine; `project` is the key under claude-code's "projects".
struct McpConfigEntry {
    std::filesystem::path path;
    base::SecretString token;
    std::optional<std::string> project;
    McpClientKind client = McpClientKind::ClaudeCode;
};

// What the entry starts and where it reaches the API: a port other than the default is written beside
// the token, so the entry never hands its token to whatever holds the default port.
struct McpServerTarget {
    std::filesystem::path command;
    std::uint16_t port = vault::kDefaultApiPort;
};

// The user-wide file, or the project-scoped one ("{id} has no project-scoped config; omit
// --project" for a client without). Touches no file.
std::expected<std::filesystem::path, std::string> mcp_client_table(McpClientKind client, bool project_scoped,
                                                                   const McpFolders& folders);

// The new file text: the entry set as "nuvrel" in "mcpServers", everything else kept in place,
// two-space pretty JSON and a line feed.
std::expected<base::SecretString, std::string> merge_json_mcp_config(std::string_view existing, McpClientKind client,
                                                                     const McpServerTarget& target,
                                                                     std::string_view token);
// Codex's TOML: `mcp_servers.nuvrel` replaced whole; keys come out sorted, comments are lost.
std::expected<base::SecretString, std::string> merge_toml_mcp_config(std::string_view existing,
                                                                     const McpServerTarget& target,
                                                                     std::string_view token);

// Reads, merges and replaces one client's file (owner-only, one rename); returns its path. A
// non-empty codex file is first kept as "config.toml.bak", since the rewrite drops its comments.
std::expected<std::filesystem::path, std::string> write_mcp_client_config(McpClientKind client, bool project_scoped,
                                                                          const McpServerTarget& target,
                                                                          std::string_view token,
                                                                          const McpFolders& folders);

// Every user-wide file's entry, clients in table order, claude-code's projects after its own
// entry; an unreadable or malformed file holds none. Never fails.
std::vector<McpConfigEntry> scan_mcp_config_entries(const std::filesystem::path& home,
                                                    const std::filesystem::path& roaming);

// Rewrites the found entry with a new token; parent folders are not created.
std::expected<std::filesystem::path, std::string> refresh_mcp_config_entry(const McpConfigEntry& entry,
                                                                           const McpServerTarget& target,
                                                                           std::string_view token);

// "{id} ({path})" or "{id} ({path}, project {key})".
std::string describe_mcp_config_entry(const McpConfigEntry& entry);

}  // namespace nuvrel::cli
