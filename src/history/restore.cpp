/*
 * Puts one page back to its text at an earlier commit, and replaces the whole history with a
 * single new commit. A restore writes the page, stages the vault and commits on top of HEAD. A
 * reset moves ".git" to ".git.old", builds and checks a new repository, then deletes the old one,
 * or puts it back if building failed. Both hold the commit lock and check for the owner's git
 * before they change page or repository. undo_interrupted_reset clears up after a reset that was
 * cut short, judging by which of the two folders exist.
 */
#include "history/restore.hpp"

#include <fmt/format.h>

#include <exception>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "history/commit.hpp"
#include "history/git_raii.hpp"
#include "history/log_targets.hpp"
#include "history/owner_git.hpp"
#include "history/queries.hpp"
#include "history/repo_folder.hpp"
#include "pages/page_lock.hpp"
#include "pages/page_ops.hpp"
#include "pages/vault_files.hpp"

namespace nuvrel::history {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// The index written, its tree and the commit on HEAD with the given parents.
std::expected<std::string, GitError> commit_index(git_repository* repo, git_index* index, const std::string& message,
                                                  const base::Clock& clock, const ::git_commit* parent) {
    // The index file is saved before the commit is made, so a failure in a later step leaves the
    // staged state on disk.
    if (git_index_write(index) != 0) return std::unexpected(last_git_error());
    git_oid tree_id;
    // Writes the tree objects for the staged entries; libgit2 refuses this while the index holds
    // conflicts.
    if (git_index_write_tree(&tree_id, index) != 0) return std::unexpected(last_git_error());
    git_tree* raw_tree = nullptr;
    if (git_tree_lookup(&raw_tree, repo, &tree_id) != 0) return std::unexpected(last_git_error());
    Tree tree{raw_tree};
    auto sig = vault_signature(clock);
    NUVREL_CHECK(sig);
    // For a null parent the count passed below is 0, so this slot is not read and the result is a
    // root commit.
    const ::git_commit* parents[1] = {parent};
    git_oid id;
    // Naming "HEAD" also moves the current branch. libgit2 demands that the first parent is that
    // branch's tip, so the call fails if HEAD has moved since the parent was read.
    if (git_commit_create(&id, repo, "HEAD", sig->get(), sig->get(), nullptr, message.c_str(), tree.get(),
                          parent ? 1 : 0, parents) != 0)
        return std::unexpected(last_git_error());
    return oid_hex(id);
}

std::expected<std::string, GitError> restore_locked(const fs::path& vault, std::string_view oid,
                                                    std::string_view page_path, GitState& state) {
    // A tracked file that is no page (.gitignore, a private record) is not put back this way.
    auto file = pages::resolve_page_path(vault, page_path);
    if (!file) return std::unexpected(GitError::message(file.error().to_string()));

    // The batch worker must not commit a half-restored vault under another title.
    auto lock = state.lock_commits();
    // Checked under the lock and before the page is written, so a refusal leaves the page as it
    // was.
    NUVREL_CHECK(check_owner_git(vault));
    // The old text is read in full before the page is touched: an unknown commit, an absent page
    // or bad UTF-8 ends the restore with nothing changed.
    auto text = read_file_at_commit(vault, oid, page_path);
    NUVREL_CHECK(text);
    if (!*text)
        return std::unexpected(GitError::message(fmt::format("file '{}' not found at commit {}", page_path, oid)));
    // The commit lock is already held here. Code that needs both should take them in this order,
    // since the reverse could deadlock with a restore.
    pages::PageLock page_lock = pages::lock_page_file(*file);
    if (auto w = pages::replace_page_file(*file, **text); !w) {
        const auto& e = w.error();
        const std::string why = e.kind() == pages::PageErrorKind::Io ? e.io_error().to_string() : e.to_string();
        return std::unexpected(GitError::message(fmt::format("failed to write '{}': {}", page_path, why)));
    }
    // The page is locked for the replacement alone, not for the staging and the commit that
    // follow.
    page_lock.release();
    const std::string message = restore_message(page_path, oid, state.clock().now());

    auto repo = open_vault_repo(vault);
    NUVREL_CHECK(repo);
    NUVREL_TRY(index, repo_index(repo->get()));
    NUVREL_CHECK(stage_vault(repo->get(), index.get()));
    git_object* head = nullptr;
    // A repository without a commit has nothing to restore into.
    if (git_revparse_single(&head, repo->get(), "HEAD^{commit}") != 0) {
        (void)git_index_write(index.get());
        return std::unexpected(last_git_error());
    }
    // The "^{commit}" suffix makes libgit2 peel to a commit, so the cast is valid; Commit takes
    // over freeing the object.
    Commit parent{reinterpret_cast<::git_commit*>(head)};
    return commit_index(repo->get(), index.get(), message, state.clock(), parent.get());
}

std::expected<std::string, GitError> fresh_history(const fs::path& vault, GitState& state,
                                                   const GitignoreRefresh& refresh_gitignore) {
    ensure_libgit2();
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    git_repository* raw = nullptr;
    if (git_repository_init_ext(&raw, vault.c_str(), &opts) != 0) return std::unexpected(last_git_error());
    Repo repo{raw};
    // Runs before staging so that the first commit is made under the refreshed ignore rules and
    // includes the file itself if it is staged. An empty function skips the step.
    if (refresh_gitignore) NUVREL_CHECK_MAP(refresh_gitignore(vault), GitError::message);

    NUVREL_TRY(index, repo_index(repo.get()));
    NUVREL_CHECK(stage_all(repo.get(), index.get()));
    // Must come between staging and commit_index, which turns whatever the index holds into the
    // commit's tree.
    NUVREL_CHECK(unstage_private_paths(index.get()));
    auto id = commit_index(repo.get(), index.get(), std::string(kResetMessage), state.clock(), nullptr);
    if (!id) return id;

    // The one commit must be the vault as a later commit would see it.
    ::git_commit* raw_commit = nullptr;
    git_oid commit_id;
    if (git_oid_fromstr(&commit_id, id->c_str()) != 0 || git_commit_lookup(&raw_commit, repo.get(), &commit_id) != 0)
        return std::unexpected(last_git_error());
    Commit commit{raw_commit};
    auto staged = full_stage_tree_id(vault);
    NUVREL_CHECK(staged);
    // A difference is an error even though the commit exists; reset_locked then discards this
    // repository and brings the old one back.
    if (*staged != oid_hex(*git_commit_tree_id(commit.get()))) return std::unexpected(GitError::history_mismatch());
    return id;
}

// The caller must hold the commit lock. From the rename to ".git.old" until the new commit is
// checked, that folder is the only copy of the old history.
std::expected<std::string, GitError> reset_locked(const fs::path& vault, GitState& state,
                                                  const GitignoreRefresh& refresh_gitignore) {
    const fs::path git_dir = vault / kGitDir;
    const fs::path old_dir = vault / kOldGitDir;
    if (!path_exists(git_dir)) return std::unexpected(GitError::message("no version history to reset"));
    // A copy left by an earlier reset would block the rename below, because a folder with contents
    // cannot be replaced.
    if (path_exists(old_dir)) NUVREL_CHECK_MAP(remove_tree(old_dir), GitError::message);
    NUVREL_CHECK_MAP(rename_path(git_dir, old_dir), GitError::message);
    state.forget_open_repository();

    std::expected<std::string, GitError> made;
    // Exceptions are caught here and not left to git_reset_history, so that they too lead to the
    // old history being put back.
    try {
        made = fresh_history(vault, state, refresh_gitignore);
    } catch (const std::exception& e) {
        made = std::unexpected(GitError::message(e.what()));
    }
    if (!made) {
        // If putting back fails as well, that is only logged; the caller gets the error that made
        // the reset fail.
        if (auto back = put_back_old_repository(vault); !back)
            base::log::warn(kResetTarget, "[git] could not put the old history back after a failed reset: {}",
                            back.error());
        return made;
    }
    // A failure here is returned as an error although the new history is already in place.
    NUVREL_CHECK_MAP(remove_tree(old_dir), GitError::message);
    return made;
}

}  // namespace

std::string restore_message(std::string_view page_path, std::string_view oid,
                            std::chrono::system_clock::time_point when) {
    // "notes/Plan.md" with an id starting "0123456789" gives "Restore: Plan — to 01234567 — " and
    // the UTC time. Each trailing ".md" is dropped, so "a.md.md" becomes "a", and an id shorter
    // than eight characters is used whole.
    std::string_view page = page_path;
    if (auto slash = page.rfind('/'); slash != std::string_view::npos) page.remove_prefix(slash + 1);
    while (page.ends_with(".md")) page.remove_suffix(3);
    return fmt::format("Restore: {} \u2014 to {} \u2014 {}", page, oid.substr(0, 8),
                       base::UtcDateTime::from_time_point(when).format("%Y-%m-%d %H:%M:%S"));
}

std::expected<std::string, GitError> git_restore_to_commit(const fs::path& vault, std::string_view oid,
                                                           std::string_view page_path, GitState& state) {
    try {
        return restore_locked(vault, oid, page_path, state);
    } catch (const std::exception& e) {
        return std::unexpected(GitError::message(e.what()));
    }
}

std::expected<std::string, GitError> git_reset_history(const fs::path& vault, GitState& state,
                                                       const GitignoreRefresh& refresh_gitignore) {
    try {
        // Comes before the commit lock is taken; if the flush fails, the reset ends before ".git"
        // is moved.
        NUVREL_CHECK(flush_git_batch(state));
        auto lock = state.lock_commits();
        // An operation of the owner's git keeps its state inside ".git", and moving the folder
        // aside would take that state away from it.
        NUVREL_CHECK(check_owner_git(vault));
        return reset_locked(vault, state, refresh_gitignore);
    } catch (const std::exception& e) {
        return std::unexpected(GitError::message(e.what()));
    }
}

// Without ".git.old" there is nothing to undo. If ".git" is missing or has no history, the old
// folder takes its place. No lock is taken, so this must not run beside a reset: one in progress
// looks just like an interrupted one. Failures are logged and not returned.
void undo_interrupted_reset(const fs::path& vault) {
    try {
        const fs::path git_dir = vault / kGitDir;
        if (!path_exists(vault / kOldGitDir)) return;
        if (path_exists(git_dir)) {
            // A finished reset whose old copy could not be deleted keeps the new history.
            if (repository_has_history(vault)) return;
            // If this deletion fails, ".git.old" is left in place, so a later call can try again.
            if (auto r = remove_tree(git_dir); !r) {
                base::log::warn(kCommandsTarget, "[git] could not undo an interrupted history reset: {}", r.error());
                return;
            }
        }
        if (auto r = rename_path(vault / kOldGitDir, git_dir); !r) {
            base::log::warn(kCommandsTarget, "[git] could not undo an interrupted history reset: {}", r.error());
            return;
        }
        base::log::warn(kResetTarget, "[git] an interrupted history reset was undone; the old history is in place");
    } catch (const std::exception& e) {
        base::log::warn(kCommandsTarget, "[git] could not undo an interrupted history reset: {}", e.what());
    }
}

}  // namespace nuvrel::history
