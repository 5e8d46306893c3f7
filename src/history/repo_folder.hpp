#pragma once
// The repository folder as files: the ".git" and ".git.old" entries of a vault, the copy kept
// aside while a history is rewritten, and putting it back. Used by this module's sources only.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace nuvrel::history::detail {

inline constexpr std::string_view kGitDir = ".git";
inline constexpr std::string_view kOldGitDir = ".git.old";

// The system's text for a failed file operation, as the rest of the program shows it.
std::string os_text(const std::error_code& ec);

// Exists when its metadata can be read (a dangling link counts).
bool path_exists(const std::filesystem::path& p);

// Deletes the path with everything below it; a missing path is no failure.
std::expected<void, std::string> remove_tree(const std::filesystem::path& p);

std::expected<void, std::string> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies a repository folder. Object and pack files are never changed in place, only added or
// deleted, so they are hard links (a copy where links are refused); everything else is copied.
std::expected<void, std::string> copy_repository(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts the copy back: the current ".git" goes, ".git.old" becomes ".git" again.
std::expected<void, std::string> put_back_old_repository(const std::filesystem::path& vault);

// The vault's ".git" holds at least one reference or a HEAD that names a commit.
bool repository_has_history(const std::filesystem::path& vault);

}  // namespace nuvrel::history::detail
