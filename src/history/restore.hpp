#pragma once
// Changing the history itself: one page put back to an earlier version, the whole history
// replaced by one commit of the vault as it is, and undoing a replacement cut off half-way.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "history/git_error.hpp"
#include "history/git_state.hpp"

namespace nuvrel::history {

inline constexpr std::string_view kResetMessage = "Version history reset";

// "Restore: {page} — to {short id} — {YYYY-MM-DD HH:MM:SS}": the page is the path's last
// segment without its trailing ".md"s, the short id the first 8 characters of the id as given.
std::string restore_message(std::string_view page_path, std::string_view oid,
                            std::chrono::system_clock::time_point when);

// Writes the page's text at that commit over the page (through the page-path rules and the
// page writer's replace) and commits the vault at once under the commit lock. Answers the new
// commit's id. The caller re-indexes the page.
std::expected<std::string, GitError> git_restore_to_commit(const std::filesystem::path& vault, std::string_view oid,
                                                           std::string_view page_path, GitState& state);

// Brings the vault's ".gitignore" managed block up to date; the error is its display text.
using GitignoreRefresh = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// Replaces the whole history by one commit "Version history reset" of the vault as it is on
// disk; the old repository stays in ".git.old" until the new one is shown to match the pages,
// and comes back on any failure. Answers the new commit's id.
std::expected<std::string, GitError> git_reset_history(const std::filesystem::path& vault, GitState& state,
                                                       const GitignoreRefresh& refresh_gitignore);

// Part of opening a vault: puts ".git.old" back when ".git" is missing, or when ".git" holds
// no commit and no reference (a reset cut off before its commit). Never fails; it logs.
void undo_interrupted_reset(const std::filesystem::path& vault);

}  // namespace nuvrel::history
