#pragma once
// Turning the vault folder's current state into a commit of its own repository.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "history/git_error.hpp"
#include "history/stage_scan.hpp"

struct git_repository;
struct git_index;

namespace nuvrel::history {

// Author and committer of every commit the vault makes.
inline constexpr std::string_view kSignatureName = "Nuvrel";
inline constexpr std::string_view kSignatureEmail = "nuvrel@localhost";

// Index paths under these folders never enter a commit.
inline constexpr std::string_view kPrivatePrefixes[] = {".securenotes/", ".inbox/", ".git.old/"};

// "Update: {title} — {YYYY-MM-DD HH:MM:SS}" in UTC.
std::string update_message(std::string_view title, std::chrono::system_clock::time_point when);

// Adds the whole work tree to the index (ignore rules apply; nested repositories are skipped).
// Fails with the library's error.
std::expected<void, GitError> stage_all(git_repository* repo, git_index* index);

// stage_all, then update-all (changed and deleted tracked files), then the private paths out:
// the index as a commit of the vault wants it. The index is not written.
std::expected<void, GitError> stage_vault(git_repository* repo, git_index* index);

// Removes every entry under a private folder from the index. Entries whose path is not valid
// UTF-8 stay, and so does an entry whose removal fails.
std::expected<void, GitError> unstage_private_paths(git_index* index);

// The tree id that staging the whole work tree (stage_all, update-all, private paths removed)
// gives, computed without writing the index. Used to check a commit against the pages on disk.
std::expected<std::string, GitError> full_stage_tree_id(const std::filesystem::path& vault);

// Keeps a vault's repository and index open between the commits of one owner (GitState), so a
// commit reads and rebuilds only what changed. Used under the owner's commit lock only.
class CommitCache {
public:
    CommitCache();
    ~CommitCache();
    CommitCache(const CommitCache&) = delete;
    CommitCache& operator=(const CommitCache&) = delete;
    // Closes the kept repository and stops watching its work tree; the next commit opens it
    // afresh and walks the whole tree.
    void clear();
    // Waits for an index file still being written after the last commit.
    void settle_index_file();
    // How the last commit through this cache found what changed.
    TreeWatch::Staging last_staging() const;

    // Who writes the index file after a commit: our own writer where it can stand in for the
    // library's, or always the library's (the reference), each time also comparing the bytes
    // our writer would have written with the library's file.
    enum class IndexWrites { own, library_compared };
    void set_index_writes(IndexWrites mode);
    struct IndexWriteComparison {
        std::size_t compared = 0;
        std::size_t differed = 0;
    };
    IndexWriteComparison index_write_comparison() const;

    struct Impl;

private:
    friend std::expected<std::optional<std::string>, GitError> commit_all(const std::filesystem::path&,
                                                                          std::string_view, const base::Clock&,
                                                                          CommitCache*);
    std::unique_ptr<Impl> impl_;
};

// Commits the vault folder as it is on disk. Answers the new commit id (40 lower-case hex
// digits), or nothing when the folder has no change against HEAD. Never creates a repository.
std::expected<std::optional<std::string>, GitError> commit_all(const std::filesystem::path& vault,
                                                               std::string_view title,
                                                               const base::Clock& clock = base::system_clock(),
                                                               CommitCache* cache = nullptr);

}  // namespace nuvrel::history
