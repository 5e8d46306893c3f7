#pragma once
// A commit's new tree when every change is a new content for a file the last tree holds: each
// tree on the way down to a changed file is the last one's bytes with the new ids put in place of
// the old, written as git writes a loose object. The library's update reads each changed tree into
// a builder, sorts it again and deflates it with zlib: with thousands of pages in one folder, most
// of a one-page commit went there. Trees read or written are kept for the next commit.
#include <git2/oid.h>
#include <git2/tree.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

struct git_repository;

namespace nuvrel::history {

class TreeBytes {
public:
    TreeBytes();
    ~TreeBytes();
    TreeBytes(const TreeBytes&) = delete;
    TreeBytes& operator=(const TreeBytes&) = delete;
    void clear();

    struct Impl;

private:
    friend std::optional<git_oid> replace_in_tree(git_repository*, const git_oid&, std::span<const git_tree_update>,
                                                  TreeBytes&);
    std::unique_ptr<Impl> impl_;
};

// The tree `base` with the updates, each an upsert of a file `base` holds, to a file's mode; the
// same tree as git_tree_create_updated makes. Nothing when an update is of another kind (an added
// or removed path, a folder or link where a file was) or the trees cannot be read or written:
// the library's update then.
std::optional<git_oid> replace_in_tree(git_repository* repo, const git_oid& base,
                                       std::span<const git_tree_update> updates, TreeBytes& kept);

}  // namespace nuvrel::history
