/*
 * Resolves and vets the folders and output paths that commands take from the user. Tilde expansion
 * leans on the home lookup, and the output guard compares resolved paths component by component.
 * Nothing is kept between calls, so each function can be used alone.
 */
#include "vault/folders.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace nuvrel::vault {
namespace fs = std::filesystem;

std::optional<fs::path> profile_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    // Reached when HOME is unset or empty; an empty home directory in the record counts as none.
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
    // An unreadable or missing folder answers true, so a caller does not mistake it for an empty
    // one.
    if (ec) return true;
    return it != fs::directory_iterator();
}

std::expected<void, VaultError> check_vault_dir(const fs::path& dir) {
    struct stat st {};
    if (::stat((dir / ".securenotes" / "vault.key").c_str(), &st) != 0)
        return std::unexpected(VaultError::not_found(dir.string()));
    NUVREL_CHECK_MAP(base::restrict_acl(dir / ".securenotes"), VaultError::from_io);
    return {};
}

namespace {

bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        // Whole components are compared, so /vault2 is not within /vault although the text is a
        // prefix.
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace

std::expected<void, std::string> refuse_output_in_vault(const fs::path& vault, const fs::path& out) {
    std::error_code ec;
    const fs::path v = fs::weakly_canonical(fs::absolute(vault), ec);
    if (ec) return {};
    const fs::path o = fs::weakly_canonical(fs::absolute(out), ec);
    if (ec) return {};
    // With vault /v, /v/notes/k.txt is refused, while /v/.securenotes/k.txt and /w/k.txt pass.
    if (is_within(o, v) && !is_within(o, v / ".securenotes"))
        return std::unexpected(
            fmt::format("refusing to write {} inside the vault folder, where the history would keep it; "
                        "choose a path outside the vault or under .securenotes",
                        base::utf8::lossy(out.native())));
    return {};
}

}  // namespace nuvrel::vault
