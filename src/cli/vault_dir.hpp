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

}  // namespace nuvrel::cli
