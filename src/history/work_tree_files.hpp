#pragma once
// Files of a tree written into the vault's work tree whole (base::write_whole_file_at): a name
// shows nothing of a file until all of it is written, not even when the process is killed. The
// sync apply checks its trees out this way, under a marker in the repository folder that names the
// checkout until the reference has moved and the files are flushed. The vault's open resolves a
// marker left behind before anything can write (and the next commit or apply one left since): a
// checkout cut short is undone back to the tree it started from, and one whose reference moved is
// finished (what a crash of the system lost written again). Either rewrites only a file that
// still holds what the checkout left there; anything else at its paths is the owner's and stays.
// The checkout flushes only the marker; what it wrote (CheckoutWrites) is flushed after the
// reference has moved, on a thread of its own, and only then does the marker go: never the whole
// file system, whose flush waits for every other process's writes too.
// Only where nothing could make the library write otherwise (no attribute file or line-ending
// setting, plain names, regular files and folders); anywhere else the library checks out.
#include <git2.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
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

// What a checkout wrote, by full path, for its flush before the marker goes: each file by its
// bytes (fdatasync), then each folder that gained or lost a name by its own flush (fsync).
struct CheckoutWrites {
    std::vector<std::string> files;
    std::set<std::string> folders;

    // A file written under its name: the folder took the name.
    void file(std::string path);
    // `path` inside the work tree `workdir` ("/" at its end), changed by a writer whose writes are
    // not known one by one (the library's checkout, or one cut short): the file there and every
    // folder on the way to it, which it may have made or emptied.
    void path_in(const std::string& workdir, std::string_view path);
    void add(CheckoutWrites&& other);
};

// Writes each file's blob as it is, making the folders on the way to it (a link or file there is
// refused); fills each `st`, and `writes` takes the files and the folders that gained a name (each
// file's, each folder made and the one it was made in). Files in path order open each folder once.
std::expected<void, GitError> write_work_tree_files(git_repository* repo, std::span<WorkTreeFile> files,
                                                    CheckoutWrites& writes);

// `writes` takes every path at which the two trees (either none: the empty tree) differ, as
// CheckoutWrites::path_in.
std::expected<void, GitError> add_paths_between(git_repository* repo, const git_tree* from, const git_tree* to,
                                                CheckoutWrites& writes);

// What write_tree_change did.
struct TreeChangeWritten {
    std::vector<WorkTreeFile> written;
    std::vector<std::string> removed;
    CheckoutWrites writes;  // the files written, the folders whose names changed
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
    std::string boot;           // the machine's boot it was written in; empty: this one
};
std::expected<void, GitError> write_checkout_marker(git_repository* repo, const CheckoutMarker& marker);
// Where nothing was written.
void remove_checkout_marker(git_repository* repo);
// Once `ref` has moved: what the checkout wrote, the index file, HEAD and `ref` are flushed on
// another thread, and then the marker goes; a flush that fails leaves it for the next commit or
// apply to finish.
void flush_then_remove_checkout_marker(git_repository* repo, CheckoutWrites writes, const std::string& ref);
// Waits for every flush flush_then_remove_checkout_marker started.
void wait_for_checkout_flushes();

// Waits for the vault's flush flush_then_remove_checkout_marker started, if any. Where a marker is
// left then, each path the checkout changes is looked at. A file there holds what the checkout
// left when it is the blob of the tree it started from or of the tree it wrote (none where that
// tree has none), or, after a crash of the system (a marker of another boot) or a cut-short
// checkout by the library, a part of the written blob; such a file is brought to the tree the
// checkout ends at: the written one when its reference moved (or moved on since), else the one
// it started from. Anything else is the owner's: kept as it is, its index entry left for the next
// commit to stage. The index entries of the other paths are made that tree's; before the marker
// goes, the file at each path and every folder on the way to it are flushed (the checkout cut
// short may have left them unflushed), with the index file, HEAD and the marker's reference. True when any file or the
// index was written. Never fails: what it cannot do is logged, and the marker stays for the next time.
bool undo_interrupted_checkout(const std::filesystem::path& vault);

// Test builds only: runs as a checkout's flush begins, on the flush's thread; an errno it answers
// fails the flush, 0 lets it go on.
using CheckoutFlushHook = int (*)();
void set_checkout_flush_hook(CheckoutFlushHook hook) noexcept;

}  // namespace nuvrel::history
