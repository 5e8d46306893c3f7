#pragma once
// The first checkout into a repository with no commit and no index file: the tree's files written
// out, each whole (history/work_tree_files.hpp), and the index file written once, as the library's
// checkout leaves both, without its work-tree diff, its attribute lookup for every file and its
// collision-detecting index checksum.
// It runs only where nothing could make the library act otherwise: no attribute file or line-ending
// setting anywhere, only plain names, regular files and folders in the tree, and nothing in the
// work tree where the tree puts a name. Anywhere else the library checks out.
// The plain SHA-1 of the index file is OpenSSL's.
#include <expected>

#include "sync/sync_error.hpp"

struct git_repository;
struct git_tree;

namespace nuvrel::history {
struct CheckoutWrites;
}

namespace nuvrel::sync::detail {

// True: `tree` is checked out and the index file written; `writes` takes the files written and the
// folders that took their names. False: nothing was written, the library's checkout has to run.
std::expected<bool, SyncError> checkout_into_unborn(git_repository* repo, const git_tree* tree,
                                                    history::CheckoutWrites& writes);

}  // namespace nuvrel::sync::detail
