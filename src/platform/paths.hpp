#pragma once
// The user's folders as the desktop defines them (XDG base and user directories), read from the
// environment on every call so tests can point them elsewhere. Nothing is created here.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace nuvrel::platform {

// $HOME, else the password database's entry of the current user.
std::expected<std::filesystem::path, PlatformError> home_dir();
// XDG_DOCUMENTS_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Documents.
std::expected<std::filesystem::path, PlatformError> documents_dir();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::expected<std::filesystem::path, PlatformError> config_home();
// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::expected<std::filesystem::path, PlatformError> data_home();
// $XDG_CACHE_HOME when absolute, else ~/.cache.
std::expected<std::filesystem::path, PlatformError> cache_home();
// The application's folders, named by the application identifier: settings-like files
// (last-vault.txt) in the configuration home, logs and web view data in the data home.
std::expected<std::filesystem::path, PlatformError> app_config_dir();
std::expected<std::filesystem::path, PlatformError> app_data_dir();
// "logs" in app_data_dir().
std::expected<std::filesystem::path, PlatformError> logs_dir();

// $XDG_RUNTIME_DIR when absolute, else /run/user/<uid>.
std::filesystem::path runtime_dir();
// "nuvrel" in runtime_dir(): the program's private files that live only while it runs (the SSH
// agent's socket, the zip import's folders, replies on their way in).
std::filesystem::path app_runtime_dir();
// The SSH agent's socket: "ssh-agent.sock" in app_runtime_dir().
std::filesystem::path ssh_agent_socket_path();

// The machine's host name; nothing when it cannot be read, is empty or is not UTF-8.
std::optional<std::string> hostname();

// The device name for registrations: $COMPUTERNAME, else $HOSTNAME (set but empty counts),
// else the host name file trimmed, else "Desktop".
std::string device_name(const std::filesystem::path& hostname_file = "/etc/hostname");

}  // namespace nuvrel::platform
