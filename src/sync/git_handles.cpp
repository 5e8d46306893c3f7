/*
 * Gives the sync code the history module's repository and signature with their failures turned
 * into sync errors, and adds two small readers for object ids and HEAD. Results are handed out by
 * value, so callers own what they get.
 */
#include "sync/git_handles.hpp"

#include "base/expected.hpp"

namespace nuvrel::sync::detail {

namespace {

// Both history calls fail only with the library's own error.
SyncError from_history(const history::GitError& e) {
    return SyncError::git(e.text);
}

}  // namespace

std::expected<Repo, SyncError> open_repo(const std::filesystem::path& vault) {
    auto repo = history::detail::open_vault_repo(vault);
    NUVREL_CHECK_MAP(repo, from_history);
    return std::move(*repo);
}

std::expected<Signature, SyncError> vault_signature(const base::Clock& clock) {
    auto sig = history::detail::vault_signature(clock);
    NUVREL_CHECK_MAP(sig, from_history);
    return std::move(*sig);
}

std::expected<git_oid, std::string> parse_oid(std::string_view text) {
    // Parsing needs no open repository, so this may be the first library call and has to
    // initialise it.
    ensure_libgit2();
    git_oid id{};
    if (git_oid_fromstrn(&id, text.data(), text.size()) != 0) return std::unexpected(last_error_text());
    return id;
}

std::expected<std::optional<git_oid>, SyncError> read_head(git_repository* repo) {
    git_reference* raw = nullptr;
    const int rc = git_repository_head(&raw, repo);
    // A branch without commits is a normal state, reported as an empty result and not as an error.
    if (rc == GIT_EUNBORNBRANCH) return std::optional<git_oid>{};
    if (rc != 0) return std::unexpected(last_git_error());
    Reference head{raw};
    const git_oid* target = git_reference_target(head.get());
    if (target == nullptr) return std::optional<git_oid>{};
    // The id is copied because the pointer belongs to the reference, which is released on return.
    return std::optional<git_oid>(*target);
}

}  // namespace nuvrel::sync::detail
