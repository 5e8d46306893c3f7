/*
 * Picks a vault folder from sources tried in turn, treating an unusable one as absent so that the
 * next gets its chance, and reads a vault's id from the settings in a given folder.
 */
#include "cli/vault_dir.hpp"

#include <cstdlib>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "platform/paths.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::cli {

namespace fs = std::filesystem;

std::optional<fs::path> read_last_vault(const fs::path& app_dir) {
    auto bytes = base::read_file(app_dir / "last-vault.txt");
    if (!bytes) return std::nullopt;
    const std::string_view text(*bytes);
    if (!base::utf8::is_valid(text)) return std::nullopt;
    const std::string_view trimmed = base::utf8::trim(text);
    if (trimmed.empty()) return std::nullopt;
    fs::path dir{std::string(trimmed)};
    std::error_code ec;
    // With an error_code the check answers false on a filesystem failure instead of throwing, so a
    // vault that was moved away simply falls through to the default.
    if (!fs::is_regular_file(dir / ".securenotes" / "config.json", ec)) return std::nullopt;
    return dir;
}

std::expected<fs::path, std::string> find_vault_dir() {
    auto home = platform::home_dir();
    if (!home) return std::unexpected(std::string("Cannot find vault: no home dir"));
    // Unset, not UTF-8 and blank all count as no choice. A usable value wins at once, without a
    // check that a vault is there.
    if (const char* env = std::getenv("NUVREL_VAULT_DIR"); env && base::utf8::is_valid(env)) {
        const std::string_view trimmed = base::utf8::trim(env);
        if (!trimmed.empty()) return fs::path(std::string(trimmed));
    }
    if (auto app = platform::app_config_dir())
        if (auto last = read_last_vault(*app)) return *last;
    return *home / "Nuvrel";
}

std::expected<std::string, std::string> opened_vault_id(const fs::path& dir) {
    const vault::VaultConfig cfg = vault::read_config(dir);
    // A missing id and an empty one end the same way, so a caller that gets a value never holds an
    // empty id.
    if (!cfg.vault_id || cfg.vault_id->empty())
        return std::unexpected(std::string("This vault has not been opened in the app yet; unlock it once first."));
    return *cfg.vault_id;
}

}  // namespace nuvrel::cli
