#pragma once
// Which vault folder the command line works on: the environment's, else the one the desktop
// application opened last, else ~/Nuvrel.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace nuvrel::cli {

// The folder named in `last-vault.txt` in `app_dir`, only when it holds `.securenotes/config.json`
// as a regular file. Never fails, writes nothing.
std::optional<std::filesystem::path> read_last_vault(const std::filesystem::path& app_dir);

// The only error: "Cannot find vault: no home dir".
std::expected<std::filesystem::path, std::string> find_vault_dir();

// The id of the vault in `dir`. A folder whose settings carry none holds no vault the app has
// made or opened: "This vault has not been opened in the app yet; unlock it once first."
std::expected<std::string, std::string> opened_vault_id(const std::filesystem::path& dir);

}  // namespace nuvrel::cli
