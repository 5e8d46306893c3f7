#pragma once
// Read-only views of the vault's history. Each call opens the repository afresh and takes no
// lock of GitState.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/git_error.hpp"

namespace nuvrel::history {

inline constexpr std::size_t kDefaultLogLimit = 50;

struct CommitInfo {
    std::string oid;        // 40 lower-case hex digits
    std::string message;    // whole message as stored; empty when it is not valid UTF-8
    std::string timestamp;  // committer time, RFC 3339 UTC ("2025-03-04T05:06:07Z")
};

struct CommitDiff {
    std::string oid;      // as the caller gave it
    std::string message;  // invalid UTF-8 replaced by U+FFFD
    std::string timestamp;
    std::optional<std::string> parent_content;   // the page in the first parent
    std::optional<std::string> current_content;  // the page in the commit
};

// Newest first; at most max_count (default 50) entries.
std::expected<std::vector<CommitInfo>, GitError> git_log(const std::filesystem::path& vault,
                                                         std::optional<std::size_t> max_count = std::nullopt);

// The commits that added, changed or removed the page, newest first. A limit of 0 still
// answers the newest such commit.
std::expected<std::vector<CommitInfo>, GitError> git_file_log(const std::filesystem::path& vault, std::string_view path,
                                                              std::optional<std::size_t> max_count = std::nullopt);

// The page's text at the commit; none when that commit has no file at the path.
std::expected<std::optional<std::string>, GitError> read_file_at_commit(const std::filesystem::path& vault,
                                                                        std::string_view oid, std::string_view path);

// Same as read_file_at_commit (the command's reply is the text or null).
std::expected<std::optional<std::string>, GitError> git_file_at_commit(const std::filesystem::path& vault,
                                                                       std::string_view oid, std::string_view path);

std::expected<CommitDiff, GitError> git_commit_diff(const std::filesystem::path& vault, std::string_view oid,
                                                    std::string_view path);

}  // namespace nuvrel::history
