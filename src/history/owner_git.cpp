#include "history/owner_git.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "history/log_targets.hpp"
#include "history/repo_folder.hpp"
#include "platform/folder_users.hpp"

namespace nuvrel::history {

namespace {

namespace fs = std::filesystem;
using detail::kGitDir;
using detail::path_exists;

struct Marker {
    std::string_view file;  // under .git
    std::string_view operation;
};

// What git leaves in its folder from the start of an operation to its end.
constexpr Marker kOperations[] = {
    {"rebase-merge", "rebase"},          {"rebase-apply/applying", "patch application"},  // git am
    {"rebase-apply", "rebase"},          {"MERGE_HEAD", "merge"},
    {"CHERRY_PICK_HEAD", "cherry-pick"}, {"REVERT_HEAD", "revert"},
    {"sequencer", "cherry-pick"},        {"BISECT_LOG", "bisect"},
};

std::string operation_message(std::string_view operation) {
    if (operation == "detached HEAD")
        return "a git of the owner holds the repository: HEAD is detached; commits and sync wait until a branch "
               "is checked out again";
    return fmt::format(
        "a git of the owner holds the repository: a {} is under way; commits and sync wait until it ends", operation);
}

// The branch HEAD names ("refs/heads/main"), empty for a detached HEAD; none without a HEAD file.
std::optional<std::string> head_branch(const fs::path& git_dir) {
    auto head = base::read_file(git_dir / "HEAD");
    if (!head) return std::nullopt;
    if (!head->starts_with("ref: ")) return std::string{};
    std::string ref = head->substr(5);
    while (!ref.empty() && (ref.back() == '\n' || ref.back() == '\r' || ref.back() == ' ')) ref.pop_back();
    return ref;
}

struct LockSig {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const LockSig&, const LockSig&) = default;
};

std::optional<LockSig> lock_sig(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return LockSig{st.st_dev, st.st_ino, st.st_size,
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The lock files a commit writes through: the index's, HEAD's, its branch's and their logs'.
std::vector<std::string> lock_names(const std::string& branch) {
    std::vector<std::string> names{"index.lock", "HEAD.lock", "logs/HEAD.lock"};
    const fs::path rel(branch);
    if (!branch.empty() && rel.is_relative() && branch.find("..") == std::string::npos) {
        names.push_back(branch + ".lock");
        names.push_back("logs/" + branch + ".lock");
    }
    return names;
}

}  // namespace

std::optional<OwnerGit> owner_git_at_work(const fs::path& vault, StaleLocks stale,
                                          std::span<const std::string_view> also_locks) {
    const fs::path git_dir = vault / kGitDir;
    for (const auto& m : kOperations)
        if (path_exists(git_dir / m.file))
            return OwnerGit{OwnerGit::Kind::operation, std::string(m.operation), operation_message(m.operation)};
    const auto branch = head_branch(git_dir);
    if (branch && branch->empty())
        return OwnerGit{OwnerGit::Kind::operation, "detached HEAD", operation_message("detached HEAD")};

    struct Seen {
        std::string name;
        LockSig sig;
    };
    std::vector<Seen> seen;
    auto names = lock_names(branch.value_or(""));
    names.insert(names.end(), also_locks.begin(), also_locks.end());
    for (auto& name : names)
        if (auto sig = lock_sig(git_dir / name)) seen.push_back({std::move(name), *sig});
    if (seen.empty()) return std::nullopt;

    // A lock written before this boot has no writer left; any other may be held by whoever has
    // the repository open, even with no file open (git waiting in its editor holds the index's).
    const auto boot = platform::boot_time();
    const auto before_boot = [&](const LockSig& s) {
        return boot && std::chrono::nanoseconds{s.mtime_ns} <
                           std::chrono::duration_cast<std::chrono::nanoseconds>(boot->time_since_epoch());
    };
    std::optional<platform::FolderUser> user;
    bool looked = false;
    for (const auto& s : seen) {
        if (!before_boot(s.sig)) {
            if (!looked) user = platform::find_process_using(vault, git_dir);
            looked = true;
            if (user)
                return OwnerGit{OwnerGit::Kind::lock, ".git/" + s.name,
                                fmt::format("a git of the owner holds the repository: .git/{} is taken ({}, process "
                                            "{}); commits wait until it is let go",
                                            s.name, user->name, user->pid)};
        }
        if (stale == StaleLocks::keep) continue;
        // Only the file looked at: a new writer's lock in its place stays.
        const fs::path p = git_dir / s.name;
        if (lock_sig(p) == s.sig && ::unlink(p.c_str()) == 0)
            base::log::warn(kBatchTarget, "[git] removed .git/{}, left by an interrupted write", s.name);
    }
    return std::nullopt;
}

std::expected<void, GitError> check_owner_git(const fs::path& vault) {
    if (auto owner = owner_git_at_work(vault)) return std::unexpected(GitError::owner_git(std::move(owner->message)));
    return {};
}

}  // namespace nuvrel::history
