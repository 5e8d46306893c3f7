#pragma once
// The history module's libgit2 handles, with their failures as sync errors; included only by
// this module's sources.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "history/git_raii.hpp"
#include "sync/sync_error.hpp"

namespace nuvrel::sync::detail {

using history::detail::Blob;
using history::detail::Commit;
using history::detail::ensure_libgit2;
using history::detail::Handle;
using history::detail::Index;
using history::detail::last_error_text;
using history::detail::Object;
using history::detail::Odb;
using history::detail::oid_hex;
using history::detail::Packbuilder;
using history::detail::Reference;
using history::detail::RefIterator;
using history::detail::Repo;
using history::detail::Revwalk;
using history::detail::Signature;
using history::detail::Tree;
using history::detail::TreeBuilder;
using Annotated = Handle<git_annotated_commit, git_annotated_commit_free>;
using StatusList = Handle<git_status_list, git_status_list_free>;
using ConflictIterator = Handle<git_index_conflict_iterator, git_index_conflict_iterator_free>;

inline SyncError last_git_error() {
    return SyncError::git(last_error_text());
}

// The repository of exactly this folder (no search upward).
std::expected<Repo, SyncError> open_repo(const std::filesystem::path& vault);

// Author and committer as the vault's own commits have them.
std::expected<Signature, SyncError> vault_signature(const base::Clock& clock);

// Object ids as the bundle header and the library's own parser read them: up to 40 hex digits,
// a shorter text padded with zeros. The error is the library's message.
std::expected<git_oid, std::string> parse_oid(std::string_view text);

// HEAD's commit; none when HEAD is unborn or has no direct target.
std::expected<std::optional<git_oid>, SyncError> read_head(git_repository* repo);

}  // namespace nuvrel::sync::detail
