#pragma once
// The vault's settings record, `.securenotes/config.json`, with its backup `config.json.bak`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vault/api_port.hpp"
#include "vault/vault_error.hpp"

namespace nuvrel::vault {

struct VaultConfig {
    std::string vault_version = "2.0";
    std::optional<std::string> vault_id;
    std::string theme = "dark";
    std::uint32_t editor_font_size = 14;
    std::string editor_font_family = "JetBrains Mono";
    std::uint32_t auto_save_delay_ms = 5000;
    std::uint32_t clipboard_clear_seconds = 30;
    std::uint32_t secret_auto_hide_seconds = 30;
    std::uint32_t auto_lock_minutes = 15;
    std::string biometric_mode = "disabled";
    std::string sync_backend = "local_git";
    std::optional<std::string> sync_remote_url;
    std::uint32_t sync_interval_seconds = 60;
    std::optional<std::string> last_opened_page_id;
    std::string encrypted_page_display = "lock_overlay";
    double ui_scale = 1.0;
    std::optional<std::map<std::string, bool>> markdown_extensions;
    std::uint32_t attachment_size_limit_mb = 5;
    std::uint32_t trash_retention_days = 30;
    bool attachment_encrypt_default = false;
    std::optional<std::string> recovery_key_saved_path;
    std::optional<std::string> recovery_key_saved_at;
    std::optional<bool> local_api_enabled;
    std::uint16_t local_api_port = kDefaultApiPort;
    std::optional<bool> ssh_agent_enabled;
    std::optional<std::string> local_api_token;
    std::optional<std::string> local_api_notes_token;
    std::optional<std::string> local_api_secrets_token;
    std::optional<std::string> secret_access_mode;
    std::uint32_t access_log_retention_months = 12;
    std::uint32_t secret_read_rate_limit_per_minute = 15;
    std::uint32_t rotation_reminder_days = 180;
    std::uint32_t memory_episodic_retention_days = 0;
    std::uint32_t memory_semantic_retention_days = 0;
    std::uint32_t memory_procedural_retention_days = 0;
    std::string memory_rerank_model = "nomic-embed-text";
    std::string ollama_url = "http://127.0.0.1:11434";
    std::uint32_t key_lock_minutes = 0;
    std::optional<bool> inbox_enabled;
    std::string inbox_default_folder = "inbox";
    std::optional<std::string> help_pages_version;
    bool server_enabled = false;
    std::optional<std::string> master_key_verify;
    std::optional<std::uint32_t> tour_version_seen;
    std::optional<std::uint32_t> setup_version_seen;
    std::optional<std::string> user_email;
    std::optional<bool> window_maximized;
    std::optional<std::uint32_t> window_width;
    std::optional<std::uint32_t> window_height;
    std::optional<std::int32_t> window_x;
    std::optional<std::int32_t> window_y;

    bool operator==(const VaultConfig&) const = default;
};

// Reads the record from JSON text; the error is the reader's message (with line and column).
std::expected<VaultConfig, std::string> parse_config_json(std::string_view text);
// The stored layout: two-space indent, every key in order, no final line feed.
std::string config_to_pretty_json(const VaultConfig& cfg);
// The same keys and forms without any white space (the settings reply).
std::string config_to_compact_json(const VaultConfig& cfg);

std::filesystem::path config_path(const std::filesystem::path& vault_dir);
std::filesystem::path config_backup_path(const std::filesystem::path& vault_dir);

// Never fails: the stored record, else the backup's, else the defaults.
VaultConfig read_config(const std::filesystem::path& vault_dir);
// Copies the current file to the backup first; reports only the JSON and I/O failures of the main file.
std::expected<void, VaultError> write_config(const std::filesystem::path& vault_dir, const VaultConfig& cfg);

// Fills `vault_id` with a new UUID v4 when it is absent; returns it.
std::expected<std::string, VaultError> ensure_vault_id(VaultConfig& cfg);

// "0.75", "2", "0.0000001": shortest form that reads back, never with an exponent.
using base::json::plain_decimal;

}  // namespace nuvrel::vault
