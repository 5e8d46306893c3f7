#pragma once
// Files of a tree written into the vault's work tree whole (base::write_whole_file_at): a name
// shows nothing of a file until all of it is written, not even when the process is killed. The
// sync apply checks its trees out this way, under a marker in the repository folder that names the
// checkout until the reference has moved: a checkout cut short is undone back to the tree it
// started from before anything else reads the work tree against HEAD (the next commit or apply).
// Only the marker is flushed; the files are not, as git's own checkout leaves them.
// Only where nothing could make the library write otherwise (no attribute file or line-ending
// setting, plain names, regular files and folders); anywhere else the library checks out.
#include <git2.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "history/git_error.hpp"

namespace nuvrel::history {

// One file of a tree to be written, and the file's stat once it has its name.
struct WorkTreeFile {
    std::string path;  // inside the work tree, "/" separators
    git_oid id{};
    std::uint32_t mode = GIT_FILEMODE_BLOB;  // or GIT_FILEMODE_BLOB_EXECUTABLE
    struct stat st {};
};

// A name the library checks out as it is on every file system it guards: plain characters, no
// form of the repository folder's name, nothing a file system would alter.
bool plain_checkout_name(std::string_view name);

// No filter of the library could change a file on its way out, and file names compare exactly.
bool nothing_filters(git_repository* repo);

// Writes each file's blob as it is, making the folders on the way to it (a link or file there is
// refused); fills each `st`. Files in path order open each folder once.
std::expected<void, GitError> write_work_tree_files(git_repository* repo, std::span<WorkTreeFile> files);

// What write_tree_change did.
struct TreeChangeWritten {
    std::vector<WorkTreeFile> written;
    std::vector<std::string> removed;
};

// Brings the work tree from `from` to `to` (either none: the empty tree) at the paths where the
// two differ, whatever stands there now: files only `from` has go, with the folders they leave
// empty; the others are written. None, and nothing touched, where the library must check out.
std::expected<std::optional<TreeChangeWritten>, GitError> write_tree_change(git_repository* repo, const git_tree* from,
                                                                            const git_tree* to);

// The index after write_tree_change, as the library's checkout leaves it: the entries of the
// paths removed go, the written files' take their stat data, every other entry stays. The index
// file is written.
std::expected<void, GitError> write_index_of_change(git_repository* repo, const TreeChangeWritten& change);

// A checkout under way: the work tree goes from `from` (none: an unborn history) to `tree`, and
// `ref` is then moved to `to`.
struct CheckoutMarker {
    std::optional<git_oid> from;
    git_oid tree{};
    git_oid to{};
    std::string ref;
    bool index_absent = false;  // there was no index file before
};
std::expected<void, GitError> write_checkout_marker(git_repository* repo, const CheckoutMarker& marker);
// Once `ref` has moved.
void remove_checkout_marker(git_repository* repo);

// Where a marker is left: a checkout whose reference moved is done and the marker goes; any
// other is undone, the work tree and index put back to `from`. True when anything was put back.
// Never fails: what it cannot do is logged, and the marker stays for the next time.
bool undo_interrupted_checkout(const std::filesystem::path& vault);

}  // namespace nuvrel::history
