#include "vault/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.hpp"

namespace nuvrel::vault {
namespace fs = std::filesystem;

std::optional<fs::path> profile_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

fs::path expand_tilde(std::string_view text) {
    if (text == "~" || text.starts_with("~/")) {
        if (auto home = profile_dir()) return text == "~" ? *home : *home / fs::path(text.substr(2));
    }
    return fs::path(text);
}

bool folder_has_entries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return true;
    return it != fs::directory_iterator();
}

std::expected<void, VaultError> check_vault_dir(const fs::path& dir) {
    struct stat st {};
    if (::stat((dir / ".securenotes" / "vault.key").c_str(), &st) != 0)
        return std::unexpected(VaultError::not_found(dir.string()));
    if (auto r = base::restrict_acl(dir / ".securenotes"); !r) return std::unexpected(VaultError::from_io(r.error()));
    return {};
}

}  // namespace nuvrel::vault
