#pragma once
// The owner's own git at work in the vault's repository: an operation under way (a rebase, a
// merge stopped on a conflict, a detached HEAD) or a lock file a live process may hold. While
// either lasts the program commits nothing and applies no sync; it tries again later.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "history/git_error.hpp"

namespace nuvrel::history {

struct OwnerGit {
    enum class Kind { operation, lock };
    Kind kind = Kind::operation;
    // The operation ("rebase", "patch application", "merge", "cherry-pick", "revert", "bisect",
    // "detached HEAD") or the lock file's path (".git/index.lock").
    std::string name;
    std::string message;  // what the history's status and the refusals say
};

// What to do with a lock file no process can hold (none has the repository open: its working
// folder inside the vault, or a file under ".git" open; or the lock is older than this boot).
enum class StaleLocks {
    remove,  // removed and logged; it holds nothing back
    keep,    // left as it is, and holding nothing back
};

// None when the program may commit now. `also_locks`: further lock files under ".git" that the
// caller is about to take, judged as the commit's own.
std::optional<OwnerGit> owner_git_at_work(const std::filesystem::path& vault, StaleLocks stale = StaleLocks::remove,
                                          std::span<const std::string_view> also_locks = {});

// GitError::OwnerGit while the owner's git is at work; for whatever writes the history.
std::expected<void, GitError> check_owner_git(const std::filesystem::path& vault);

}  // namespace nuvrel::history
