#include "sync/git_handles.hpp"

#include <mutex>

namespace nuvrel::sync::detail {

void ensure_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

std::string last_error_text() {
    const git_error* e = git_error_last();
    if (e == nullptr || e->message == nullptr) return "unknown error";
    return e->message;
}

std::expected<Repo, SyncError> open_repo(const std::filesystem::path& vault) {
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

std::expected<git_oid, std::string> parse_oid(std::string_view text) {
    ensure_libgit2();
    git_oid id{};
    if (git_oid_fromstrn(&id, text.data(), text.size()) != 0) return std::unexpected(last_error_text());
    return id;
}

std::expected<std::optional<git_oid>, SyncError> read_head(git_repository* repo) {
    git_reference* raw = nullptr;
    const int rc = git_repository_head(&raw, repo);
    if (rc == GIT_EUNBORNBRANCH) return std::optional<git_oid>{};
    if (rc != 0) return std::unexpected(last_git_error());
    Reference head{raw};
    const git_oid* target = git_reference_target(head.get());
    if (target == nullptr) return std::optional<git_oid>{};
    return std::optional<git_oid>(*target);
}

}  // namespace nuvrel::sync::detail
