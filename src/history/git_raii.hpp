#pragma once
// Owning handles for libgit2 objects; included only by the sources of this module and of sync.
#include <git2.h>

#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "history/git_error.hpp"

namespace nuvrel::history::detail {

// Hash and equality of object ids for unordered containers: an id's first bytes are already uniform.
struct OidHash {
    std::size_t operator()(const git_oid& id) const noexcept {
        std::size_t h;
        std::memcpy(&h, id.id, sizeof h);
        return h;
    }
};
struct OidEqual {
    bool operator()(const git_oid& a, const git_oid& b) const noexcept { return git_oid_equal(&a, &b) != 0; }
};

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};
template <class T, void (*Free)(T*)>
using Handle = std::unique_ptr<T, Deleter<T, Free>>;

using Repo = Handle<git_repository, git_repository_free>;
using Index = Handle<git_index, git_index_free>;
using Tree = Handle<git_tree, git_tree_free>;
using Commit = Handle<::git_commit, git_commit_free>;
using Object = Handle<git_object, git_object_free>;
using Diff = Handle<git_diff, git_diff_free>;
using Signature = Handle<git_signature, git_signature_free>;
using Revwalk = Handle<git_revwalk, git_revwalk_free>;
using Blob = Handle<git_blob, git_blob_free>;
using TreeEntry = Handle<git_tree_entry, git_tree_entry_free>;
using Reference = Handle<git_reference, git_reference_free>;
using RefIterator = Handle<git_reference_iterator, git_reference_iterator_free>;
using Reflog = Handle<git_reflog, git_reflog_free>;
using Odb = Handle<git_odb, git_odb_free>;
using OdbObject = Handle<git_odb_object, git_odb_object_free>;
using Packbuilder = Handle<git_packbuilder, git_packbuilder_free>;
using TreeBuilder = Handle<git_treebuilder, git_treebuilder_free>;

// Initialises the library once per process.
void ensure_libgit2();

// The library's text for its most recent failure on this thread.
std::string last_error_text();
inline GitError last_git_error() {
    return GitError::git(last_error_text());
}

// Opens the repository of exactly this folder: no search upward, so a vault inside another
// repository never reaches the outer one.
std::expected<Repo, GitError> open_vault_repo(const std::filesystem::path& vault);

std::string oid_hex(const git_oid& id);

std::expected<Commit, GitError> lookup_commit(git_repository* repo, const git_oid& id);

// The repository's index as the library holds it; nothing is read or written here.
std::expected<Index, GitError> repo_index(git_repository* repo);

// Author and committer of the vault's own commits, at the clock's time in the local zone.
std::expected<Signature, GitError> vault_signature(const base::Clock& clock);

}  // namespace nuvrel::history::detail
