#include "history/git_raii.hpp"

#include <chrono>
#include <ctime>
#include <expected>
#include <mutex>
#include <string>

#include "history/commit.hpp"

namespace nuvrel::history::detail {

namespace {
constexpr std::size_t kCachedTreeBytes = 1 << 20;
}  // namespace

void ensure_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] {
        git_libgit2_init();
        // Trees are kept by the object cache only up to 4 KiB by default: a vault's root tree
        // of a few hundred folders was read, inflated and checked again at every look-up.
        (void)git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_TREE,
                               static_cast<std::size_t>(kCachedTreeBytes));
    });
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

std::expected<Commit, GitError> lookup_commit(git_repository* repo, const git_oid& id) {
    ::git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo, &id) != 0) return std::unexpected(last_git_error());
    return Commit{c};
}

std::expected<Index, GitError> repo_index(git_repository* repo) {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) != 0) return std::unexpected(last_git_error());
    return Index{raw};
}

namespace {

// Minutes east of UTC for the local zone at that instant, as the library's "now" signature has.
int local_offset_minutes(std::time_t t) {
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<int>(tm.tm_gmtoff / 60);
}

}  // namespace

std::expected<Signature, GitError> vault_signature(const base::Clock& clock) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(clock.now());
    git_signature* raw = nullptr;
    if (git_signature_new(&raw, std::string(kSignatureName).c_str(), std::string(kSignatureEmail).c_str(), secs,
                          local_offset_minutes(secs)) != 0)
        return std::unexpected(last_git_error());
    return Signature{raw};
}

}  // namespace nuvrel::history::detail
