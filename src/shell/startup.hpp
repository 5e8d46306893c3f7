#pragma once
// The desktop start's own steps that need no window: the web view's crash recovery, the last
// vault, and the set-up step once the window exists.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace nuvrel::shell {

// The folder WebKit keeps its data in ("EBWebView" in the local application-data folder) and
// the marker beside it that survives only a start that never reached the set-up step.
std::filesystem::path webview_data_dir(const std::filesystem::path& app_data_dir);
std::filesystem::path webview_crash_marker(const std::filesystem::path& app_data_dir);

// Clears the data folder when the previous start left its marker; otherwise marks this start.
// Messages go to standard error; nothing here stops the start.
void recover_webview_data(const std::filesystem::path& app_data_dir);
void clear_webview_crash_marker(const std::filesystem::path& app_data_dir);

// The folder named in `last-vault.txt`, trimmed, while it still holds ".securenotes/config.json".
std::optional<std::string> read_last_vault(const std::filesystem::path& app_config_dir);

struct SetupFolders {
    std::filesystem::path app_data_dir;                   // logs, web view data, the marker
    std::optional<std::filesystem::path> app_config_dir;  // last-vault.txt; none: not to be had
    // Starts the local API server on the port as a task of its own, which logs its failure;
    // empty: the server is not part of this host.
    std::function<void(std::uint16_t port)> spawn_local_api;
    // Builds the tray once the logger is in place; empty: this host has no tray.
    std::function<std::expected<void, std::string>()> build_tray;
    // Starts the SSH agent, answering its socket's name or the failure; empty: no agent in this host.
    std::function<std::expected<std::string, std::string>()> launch_ssh_agent;
};

// Logger (the folder "logs", standard output and two rotating files), the tray, the start-up line, the
// marker removed, then the launch auto-starts the chosen vault's settings ask for. The error
// is the logger's; everything after it is best effort.
std::expected<void, std::string> setup_app(const SetupFolders& folders);

}  // namespace nuvrel::shell
