#include "history/git_raii.hpp"

#include <expected>
#include <mutex>

namespace nuvrel::history::detail {

void ensure_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

std::string last_error_text() {
    const git_error* e = git_error_last();
    if (e == nullptr || e->message == nullptr) return "unknown error";
    return e->message;
}

std::expected<Repo, GitError> open_vault_repo(const std::filesystem::path& vault) {
    ensure_libgit2();
    git_repository* raw = nullptr;
    if (git_repository_open_ext(&raw, vault.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
        return std::unexpected(last_git_error());
    return Repo{raw};
}

std::string oid_hex(const git_oid& id) {
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, &id);
    return std::string(buf, GIT_OID_HEXSZ);
}

}  // namespace nuvrel::history::detail
