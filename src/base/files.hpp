#pragma once
// Owner-only file writing: key files, settings and records go through these.
// Every page file and every atomic write go through the staged file: flushed under a hidden
// `.<name>.<random>.tmp` and renamed into place, never over another file for a new page (or, for
// the pages of an import, written with no name and linked into place; for a page the local API
// replaces, renamed first and flushed with other writers' pages before the request is answered). Also
// the exclusive no-follow create, the rename that never replaces and the write-fault hook.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"

namespace nuvrel::base {

// An open file descriptor that closes itself.
class FileHandle {
public:
    explicit FileHandle(int fd = -1) noexcept : fd_(fd) {}
    FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileHandle& operator=(FileHandle&& o) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();
    int fd() const noexcept { return fd_; }
    // The descriptor, no longer closed here.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes);
    std::expected<void, IoError> close();

private:
    int fd_;
};

// Replaces the file's whole content through a uniquely named temporary file beside it
// (flushed, renamed over the target, folder flushed). The folder must exist.
std::expected<void, IoError> atomic_write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::expected<void, IoError> atomic_write(const std::filesystem::path& path, std::string_view text);
// As atomic_write, but leaves a file alone that atomic_write would leave in the same state (a
// regular owner-only file of ours with these bytes, no stale temporary beside it): no flush for a
// record rewritten unchanged on every unlock.
std::expected<void, IoError> atomic_write_unless_same(const std::filesystem::path& path, std::string_view text);

// Who may read a file made by create_new_file.
enum class NewFileMode : unsigned {
    owner_only = 0600,  // exactly, whatever the umask
    ordinary = 0666,    // less the umask, as any program's new file: page files
    readable = 0644,    // less the umask: namespace markers
    executable = 0777,  // less the umask: a file checked out with its executable bit
};

struct NewFileOptions {
    NewFileMode mode = NewFileMode::owner_only;
    bool append = false;  // every write lands at the end, for a log other writers append to
};

// Creates `path` as a new empty file open for writing, never through a link and never over
// anything already there (that fails with EEXIST).
std::expected<FileHandle, IoError> create_new_file(const std::filesystem::path& path, NewFileOptions options = {});

// A file written whole and flushed under a hidden temporary name (".<name>.<random>.tmp") in
// the folder it is meant for, waiting to take its name: so the name never shows a half-written
// file, not even after a crash, and a temporary left by one is no page and no history. Removed
// when it goes out of scope without having taken a name.
class StagedFile {
public:
    StagedFile(StagedFile&& o) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Writes `bytes` for the file `path` (mode as create_new_file's) and flushes them.
    static std::expected<StagedFile, IoError> write(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes,
                                                    NewFileMode mode = NewFileMode::owner_only);
    // The same for the file `name` of the open folder (O_PATH will do): made, renamed and the
    // folder flushed through that folder, whatever its path leads to meanwhile.
    static std::expected<StagedFile, IoError> write_at(int folder_fd, std::string_view name,
                                                       std::span<const std::uint8_t> bytes,
                                                       NewFileMode mode = NewFileMode::owner_only);

    // Whether taking a name flushes the folder, or leaves that to the caller (flush_folder), which
    // then flushes it once for many files before it reports them written.
    enum class FolderFlush { now, by_caller };
    // Takes the name of `path` in the folder it was written in, only while nothing is there
    // (EEXIST otherwise, and the file stays staged for another name); then flushes the folder.
    std::expected<void, IoError> take_free_name(const std::filesystem::path& path,
                                                FolderFlush flush = FolderFlush::now);
    // Takes the name of `path` in the folder it was written in, replacing what is there; then
    // flushes the folder.
    std::expected<void, IoError> take_name(const std::filesystem::path& path);
    int folder_fd() const noexcept { return folder_.fd(); }

private:
    StagedFile(FileHandle folder, std::string tmp) : folder_(std::move(folder)), tmp_(std::move(tmp)) {}
    FileHandle folder_;  // the folder it was written in, open for its flush
    std::string tmp_;    // its name there, empty once placed
};

// A file replaced whole by a write that left both its flushes to the caller.
struct UnflushedFile {
    FileHandle file;    // the new bytes
    FileHandle folder;  // the name that now holds them
    // The file written over (O_PATH), none for a new name: its blocks are freed where this closes,
    // not in the rename.
    FileHandle replaced;
};

// StagedFile's write and take_name in one, with neither flush made: the caller flushes both
// handles (many writes' at once) before it reports the file written. Until then the name holds the
// whole new file for every reader. A crash of the system leaves the old bytes or the new: on ext4
// and btrfs the rename is committed after the data, elsewhere the file is flushed before it.
std::expected<UnflushedFile, IoError> replace_file_unflushed(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> bytes,
                                                             NewFileMode mode = NewFileMode::owner_only);
// The same for the file `name` of the open folder (O_PATH will do), all of it done in that folder.
std::expected<UnflushedFile, IoError> replace_file_unflushed_at(int folder_fd, std::string_view name,
                                                                std::span<const std::uint8_t> bytes,
                                                                NewFileMode mode = NewFileMode::owner_only);

// The errno of an UnflushedFile's flushes as flush_file and flush_folder judge them (a folder the
// file system cannot flush is no failure): 0 or the first failure.
int unflushed_file_failure(int file_errno, int folder_errno) noexcept;
// Both of the file's flushes made here, in turn, judged so: 0 or the first failure.
int flush_unflushed_file(const UnflushedFile& file) noexcept;

// A file written whole and flushed with no name at all (O_TMPFILE) in an open folder, then linked
// in under a name only while nothing is there: one inode and no rename, and no name ever shows
// it empty or half written; a process that dies before the link leaves nothing behind.
class UnnamedFile {
public:
    // Opens a new file with no name in the open folder (mode as create_new_file's). Fails with
    // EOPNOTSUPP, EISDIR or EINVAL where the folder's file system has no unnamed files.
    static std::expected<UnnamedFile, IoError> create(int folder_fd, NewFileMode mode = NewFileMode::owner_only);
    std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) { return file_.write_all(bytes); }
    // Flushes the bytes written; a caller that flushes many files at once uses flush_file or a
    // batch of its own before it links any of them.
    std::expected<void, IoError> flush();
    int fd() const noexcept { return file_.fd(); }
    // Links the file in as `name` of the folder only while nothing is there (EEXIST otherwise,
    // and the file stays for another name). The folder's flush is left to the caller.
    std::expected<void, IoError> take_free_name(int folder_fd, const char* name);
    // Links the file in as `name` of the folder, replacing what is there: linked in under a
    // hidden temporary name (StagedFile's) and renamed over it.
    std::expected<void, IoError> take_name(int folder_fd, const char* name);

private:
    explicit UnnamedFile(FileHandle file) : file_(std::move(file)) {}
    FileHandle file_;  // closed once linked
};

// Writes `bytes` as the file `name` of the open folder (mode as create_new_file's), replacing
// what is there, and never through a link: the name shows nothing of the new file until all of
// it is written, so a process killed part way leaves the old file or none. With no name and
// linked in where the file system can (UnnamedFile), else under a hidden temporary renamed over
// the name. Nothing is flushed: after a crash of the system the file may be short or empty.
std::expected<void, IoError> write_whole_file_at(int folder_fd, const char* name, std::span<const std::uint8_t> bytes,
                                                 NewFileMode mode);

// Flushes an open file's bytes (fsync; in test builds through the flush hook): 0 or the errno.
int flush_file(int fd) noexcept;
// Whether a test build's flush hook is set: flushes made another way would pass it by.
bool flush_hook_set() noexcept;

// Flushes the whole file system an open file or folder (not O_PATH) is on (syncfs; in test builds
// through the file system flush hook): 0 or the errno, which may stand for any file written there.
int flush_file_system(int fd) noexcept;

// Raises the soft limit of open files towards the hard one (at most 65,536): an import keeps a
// thousand new files open while they flush, and a desktop session's soft limit is 1,024.
void raise_open_file_limit() noexcept;

// Flushes the names made, replaced or removed in the folder; a file system that cannot flush a
// folder is no failure.
std::expected<void, IoError> flush_folder(const std::filesystem::path& dir);

// Renames `from` to `to` only while nothing is at `to` (EEXIST otherwise); where the file
// system cannot rename that way, a hard link and the removal of `from` do the same.
std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates a new empty file readable by the current user only (0600), open for writing; a file
// already there is removed first.
std::expected<FileHandle, IoError> create_private_file(const std::filesystem::path& path);

// Restricts an existing file (0600) or folder (0700) to the current user.
std::expected<void, IoError> restrict_acl(const std::filesystem::path& path);

// Creates the folder (and missing parents) if needed and restricts it to the current user.
std::expected<void, IoError> ensure_private_dir(const std::filesystem::path& path);

// Reads a whole file.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);
// Reads a whole regular file without waiting on what else may lie at the path: the open never
// blocks and follows no link as the last step, and a FIFO, device, socket or folder there is
// refused ("... is not a regular file") without being read.
std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path);
// Reads what is left of an open file.
std::expected<std::string, IoError> read_to_end(int fd);
// The same for a regular file at its start whose size was `size` (its fstat): one read while it
// has not grown since, as such a file reads short only at its end.
std::expected<std::string, IoError> read_to_end(int fd, std::size_t size);

// Test builds only: every write of FileHandle::write_all goes through this hook when set
// (same contract as ::write), so tests can inject short, interrupted, zero-byte or failing writes.
using WriteHook = long (*)(int fd, const void* buf, unsigned long count);
void set_write_hook(WriteHook hook) noexcept;
// Likewise for the flushes of atomic_write and StagedFile, the temporary file's and then the
// folder's (same contract as ::fsync).
using FsyncHook = int (*)(int fd);
void set_fsync_hook(FsyncHook hook) noexcept;
// Likewise for flush_file_system (same contract as ::syncfs).
void set_file_system_flush_hook(FsyncHook hook) noexcept;
// Test builds only: whether UnnamedFile::take_free_name tries linking the descriptor itself
// again before its name under /proc (the reference), as at the start.
void set_descriptor_links_for_test(bool tried) noexcept;
// Test builds only: whether write_whole_file_at makes unnamed files, as until a file system
// refuses one.
void set_unnamed_files_for_test(bool made) noexcept;

}  // namespace nuvrel::base
