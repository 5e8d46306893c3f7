#pragma once
// Owning handles for libgit2 objects; included only by this module's sources.
#include <git2.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/sync_error.hpp"

namespace nuvrel::sync::detail {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};
template <class T, void (*Free)(T*)>
using Handle = std::unique_ptr<T, Deleter<T, Free>>;

using Repo = Handle<git_repository, git_repository_free>;
using Index = Handle<git_index, git_index_free>;
using Tree = Handle<git_tree, git_tree_free>;
using Commit = Handle<git_commit, git_commit_free>;
using Object = Handle<git_object, git_object_free>;
using Signature = Handle<git_signature, git_signature_free>;
using Revwalk = Handle<git_revwalk, git_revwalk_free>;
using Blob = Handle<git_blob, git_blob_free>;
using Reference = Handle<git_reference, git_reference_free>;
using RefIterator = Handle<git_reference_iterator, git_reference_iterator_free>;
using Odb = Handle<git_odb, git_odb_free>;
using Packbuilder = Handle<git_packbuilder, git_packbuilder_free>;
using TreeBuilder = Handle<git_treebuilder, git_treebuilder_free>;
using Annotated = Handle<git_annotated_commit, git_annotated_commit_free>;
using StatusList = Handle<git_status_list, git_status_list_free>;
using ConflictIterator = Handle<git_index_conflict_iterator, git_index_conflict_iterator_free>;

void ensure_libgit2();
// The library's text for its most recent failure on this thread.
std::string last_error_text();
inline SyncError last_git_error() {
    return SyncError::git(last_error_text());
}

// The repository of exactly this folder (no search upward).
std::expected<Repo, SyncError> open_repo(const std::filesystem::path& vault);

std::string oid_hex(const git_oid& id);
// Object ids as the bundle header and the library's own parser read them: up to 40 hex digits,
// a shorter text padded with zeros. The error is the library's message.
std::expected<git_oid, std::string> parse_oid(std::string_view text);

// HEAD's commit; none when HEAD is unborn or has no direct target.
std::expected<std::optional<git_oid>, SyncError> read_head(git_repository* repo);

}  // namespace nuvrel::sync::detail
