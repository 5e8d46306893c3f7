/*
 * Creates, replaces and reads files, with replacement arranged so that a reader opening the name
 * finds the old content or the whole new one. The replacing writers fill a randomly named or
 * nameless file in the target's own folder, then rename or link it into place. They differ in
 * flushing: staged files flush data before the rename and the folder after it, the unflushed kind
 * hands back open descriptors for a later flush, and whole-file writes leave flushing out.
 * Process-wide flags remember which kernel features were refused, so later writes go straight to
 * the fallback.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/expected.hpp"
#include "base/random.hpp"
#include "nuvrel_test_build.hpp"

namespace nuvrel::base {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

#ifdef NUVREL_TEST_BUILD
// Null means the real system call. A hook has to report failure as that call does, with a negative
// result and errno set, because the callers read errno.
std::atomic<WriteHook> g_write_hook{nullptr};
std::atomic<FsyncHook> g_fsync_hook{nullptr};
std::atomic<FsyncHook> g_file_system_flush_hook{nullptr};
#endif

ssize_t do_write(int fd, const void* buf, std::size_t n) {
#ifdef NUVREL_TEST_BUILD
    if (auto hook = g_write_hook.load(std::memory_order_acquire)) return hook(fd, buf, n);
#endif
    return ::write(fd, buf, n);
}

int do_fsync(int fd) {
#ifdef NUVREL_TEST_BUILD
    if (auto hook = g_fsync_hook.load(std::memory_order_acquire)) return hook(fd);
#endif
    return ::fsync(fd);
}

// The default argument reads errno at the point of the call, so nothing that may change errno can
// come between the failure and this. After a cleanup step, pass the value saved before it.
std::unexpected<IoError> os_error(int e = errno) {
    return std::unexpected(IoError::from_errno(e));
}

int close_retry(int fd) {
    // Linux releases the descriptor even when close reports EINTR; retrying could close another one.
    return ::close(fd);
}

// A bare name such as "a.txt" has an empty parent, which open would refuse, so it becomes the
// current folder.
std::filesystem::path folder_of(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

// The hidden ".<name>.<random>.tmp" a file is written under before it takes `name`.
std::expected<std::string, IoError> temporary_name(std::string name) {
    // A path like "dir/" has no last part and is answered as a folder.
    if (name.empty()) return os_error(EISDIR);
    // Room for the dot, the suffix and ".tmp" within a name's 255 bytes, cut between characters.
    constexpr std::size_t kNameRoom = 255 - 1 - 1 - 16 - 4;
    // The room is 233 bytes. If byte 233 continues a UTF-8 character the cut moves back to where
    // that character starts: one spanning bytes 232 to 234 is dropped whole and 232 bytes stay.
    // Two long names may be cut to the same stem; the random part keeps them apart.
    if (name.size() > kNameRoom) {
        std::size_t cut = kNameRoom;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    // A change of this length has to be matched in kNameRoom.
    auto suffix = random_hex<8>();
    NUVREL_CHECK(suffix);
    return "." + name + "." + *suffix + ".tmp";
}

}  // namespace

#ifdef NUVREL_TEST_BUILD
void set_write_hook(WriteHook hook) noexcept {
    g_write_hook.store(hook, std::memory_order_release);
}
void set_fsync_hook(FsyncHook hook) noexcept {
    g_fsync_hook.store(hook, std::memory_order_release);
}
void set_file_system_flush_hook(FsyncHook hook) noexcept {
    g_file_system_flush_hook.store(hook, std::memory_order_release);
}
#endif

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
    // Assigning a handle to itself must not close the descriptor it is to keep.
    if (this != &o) {
        if (fd_ >= 0) close_retry(fd_);
        fd_ = o.fd_;
        // Only one handle may own a descriptor, or its number would be closed twice.
        o.fd_ = -1;
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) close_retry(fd_);
}

// Loops because write may accept only part: if 6 of 10 bytes go out, the next call starts at
// offset 6. An interrupted call is repeated from the same offset, and an empty span succeeds
// without a call. On failure the bytes already written stay in the file.
std::expected<void, IoError> FileHandle::write_all(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return os_error(EBADF);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = do_write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        // A count of zero brings no errno, and trying again could loop forever.
        if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Unlike the destructor this reports a failed close, through which some file systems deliver a
// late write error. Closing an empty handle succeeds.
std::expected<void, IoError> FileHandle::close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Emptied before the close, so that neither a second call nor the destructor closes a number
    // that may belong to another file by then.
    fd_ = -1;
    if (close_retry(fd) != 0 && errno != EINTR) return os_error();
    return {};
}

// Sets 0700 on a folder and 0600 on anything else, following links. O_NONBLOCK keeps a FIFO
// without a writer from stalling the open, and O_NOCTTY keeps a terminal from becoming the
// controlling one.
std::expected<void, IoError> restrict_acl(const std::filesystem::path& path) {
    // Through a descriptor where we can, so the mode lands on the object we looked at.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            int e = errno;
            ::close(fd);
            return os_error(e);
        }
        int rc = ::fchmod(fd, S_ISDIR(st.st_mode) ? kDirMode : kFileMode);
        // Read before close, which may overwrite it; it matters only when rc is not 0.
        int e = errno;
        ::close(fd);
        if (rc != 0) return os_error(e);
        return {};
    }
    if (errno != EACCES && errno != EPERM) return os_error();
    // Not readable by us (say a file left at 0200): the owner may still change its mode.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return os_error();
    if (::chmod(path.c_str(), S_ISDIR(st.st_mode) ? kDirMode : kFileMode) != 0) return os_error();
    return {};
}

std::expected<FileHandle, IoError> create_new_file(const std::filesystem::path& path, NewFileOptions options) {
    // O_EXCL makes a name already present, even a dangling link, fail with EEXIST instead of being
    // opened.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | (options.append ? O_APPEND : 0);
    const auto mode = static_cast<mode_t>(options.mode);
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) return os_error();
    FileHandle handle(fd);
    // The umask may only have removed bits; an owner-only file gets its mode exactly.
    if (options.mode == NewFileMode::owner_only && ::fchmod(fd, kFileMode) != 0) return os_error();
    return handle;
}

// Removes what held the name first, so the old file's content, mode and other hard links play no
// part in the new one. A file that appears between the two steps makes the creation fail with
// EEXIST rather than being reused.
std::expected<FileHandle, IoError> create_private_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error();
    return create_new_file(path);
}

// Makes a created, renamed or removed entry of the folder last through a crash; flushing the file
// alone does not promise that for its name.
std::expected<void, IoError> flush_folder(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error();
    int rc = do_fsync(fd);
    int e = errno;
    ::close(fd);
    // Some file systems cannot flush a folder; the change in it has happened all the same.
    if (rc != 0 && e != EINVAL && e != ENOTSUP) return os_error(e);
    return {};
}

namespace {

// renameat2 checks and moves in one step. Where it is not supported, a hard link takes the new
// name, failing with EEXIST if it is taken, and the old name is removed after, so for a moment
// both exist. Folders cannot be hard-linked and so move only the first way.
std::expected<void, IoError> rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return os_error();
    if (::linkat(from_dir, from, to_dir, to, 0) != 0) return os_error();
    // The old name could not be removed, so the new one is taken back and the reported failure
    // leaves things as they were.
    if (::unlinkat(from_dir, from, 0) != 0) {
        const int e = errno;
        ::unlinkat(to_dir, to, 0);
        return os_error(e);
    }
    return {};
}

std::expected<void, IoError> flush_open_folder(int fd) {
    // Some file systems cannot flush a folder; the change in it has happened all the same.
    if (do_fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) return os_error();
    return {};
}

// The open folder again, open for its flush: "." of it names nothing a link could change.
std::expected<FileHandle, IoError> flushable_folder(int folder_fd) {
    // The path-taking callers hold the folder by O_PATH, and fsync refuses such a descriptor,
    // hence the second open for reading.
    FileHandle dir(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd() < 0) return os_error();
    return dir;
}

// A new file `name` of the open folder, never through a link nor over anything there.
std::expected<FileHandle, IoError> create_new_file_at(int folder_fd, const char* name, NewFileMode mode) {
    FileHandle file(
        ::openat(folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (file.fd() < 0) return os_error();
    if (mode == NewFileMode::owner_only && ::fchmod(file.fd(), kFileMode) != 0) return os_error();
    return file;
}

}  // namespace

std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

StagedFile::StagedFile(StagedFile&& o) noexcept : folder_(std::move(o.folder_)), tmp_(std::move(o.tmp_)) {
    // A moved-from string may keep its content, and the source's destructor would then unlink the
    // file this object now owns.
    o.tmp_.clear();
}

StagedFile::~StagedFile() {
    // A name still held here means the file was never placed, so it is removed; after a successful
    // rename the name is empty.
    if (!tmp_.empty()) ::unlinkat(folder_.fd(), tmp_.c_str(), 0);
}

std::expected<StagedFile, IoError> StagedFile::write(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes, NewFileMode mode) {
    if (path.filename().empty()) return os_error(EISDIR);
    // Later steps work relative to this descriptor, so a folder renamed meanwhile cannot part the
    // temporary file from its target.
    FileHandle folder(::open(folder_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd() < 0) return os_error();
    return write_at(folder.fd(), path.filename().native(), bytes, mode);
}

std::expected<StagedFile, IoError> StagedFile::write_at(int folder_fd, std::string_view name,
                                                        std::span<const std::uint8_t> bytes, NewFileMode mode) {
    auto tmp = temporary_name(std::string(name));
    NUVREL_CHECK(tmp);
    auto folder = flushable_folder(folder_fd);
    NUVREL_CHECK(folder);
    auto file = create_new_file_at(folder->fd(), tmp->c_str(), mode);
    NUVREL_CHECK(file);
    // Made as soon as the file exists, so that each failure below removes it through the
    // destructor.
    StagedFile staged(std::move(*folder), std::move(*tmp));
    NUVREL_CHECK(file->write_all(bytes));
    // The data has to be on disk before a rename can follow, or a crash could leave the final name
    // on missing bytes.
    if (do_fsync(file->fd()) != 0) return os_error();
    NUVREL_CHECK(file->close());
    return staged;
}

// Only the last part of path counts; the folder is the one the file was written in. If the name is
// taken the file stays staged, and the caller may try another name.
std::expected<void, IoError> StagedFile::take_free_name(const std::filesystem::path& path, FolderFlush flush) {
    if (tmp_.empty()) return os_error(ENOENT);
    const int dir = folder_.fd();
    if (auto r = rename_no_replace_at(dir, tmp_.c_str(), dir, path.filename().c_str()); !r) return r;
    // Cleared before the flush: even if that fails, the file has its final name and the destructor
    // has nothing to remove.
    tmp_.clear();
    if (flush == FolderFlush::by_caller) return {};
    return flush_open_folder(dir);
}

// Replaces a file of that name in one step. An error from the folder flush comes after the rename,
// so failure does not prove that the old content is still there.
std::expected<void, IoError> StagedFile::take_name(const std::filesystem::path& path) {
    if (tmp_.empty()) return os_error(ENOENT);
    const int dir = folder_.fd();
    if (::renameat(dir, tmp_.c_str(), dir, path.filename().c_str()) != 0) return os_error();
    tmp_.clear();
    return flush_open_folder(dir);
}

namespace {

// A file system that cannot be identified answers false and so gets the fsync.
bool rename_over_follows_data(int fd) noexcept {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && (fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == BTRFS_SUPER_MAGIC);
}

}  // namespace

std::expected<UnflushedFile, IoError> replace_file_unflushed(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> bytes, NewFileMode mode) {
    if (path.filename().empty()) return os_error(EISDIR);
    FileHandle folder(::open(folder_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd() < 0) return os_error();
    return replace_file_unflushed_at(folder.fd(), path.filename().native(), bytes, mode);
}

// On return the new file is in place but may not yet outlast a crash; that needs
// flush_unflushed_file on the result to return 0. The open file and folder are handed back for it.
std::expected<UnflushedFile, IoError> replace_file_unflushed_at(int folder_fd, std::string_view name_given,
                                                                std::span<const std::uint8_t> bytes, NewFileMode mode) {
    // A string_view need not end in a zero byte, which the calls below require.
    const std::string name(name_given);
    auto tmp = temporary_name(name);
    NUVREL_CHECK(tmp);
    auto dir = flushable_folder(folder_fd);
    NUVREL_CHECK(dir);
    auto file = create_new_file_at(dir->fd(), tmp->c_str(), mode);
    NUVREL_CHECK(file);
    // Gathers the failures after the creation into one result, so that a single unlink below
    // covers them all.
    auto placed = [&]() -> std::expected<UnflushedFile, IoError> {
        NUVREL_CHECK(file->write_all(bytes));
        // Only ext4 (ordered, its default) and btrfs commit a rename over a file after the new
        // file's data; elsewhere a crash could leave the name on bytes never written.
        if (!rename_over_follows_data(file->fd()) && do_fsync(file->fd()) != 0) return os_error();
        // Opened before the rename takes its name away. Holding the old file puts off the release
        // of its blocks until this handle is closed; with no old file the handle holds a negative
        // number, which is no error here.
        FileHandle replaced(::openat(dir->fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (::renameat(dir->fd(), tmp->c_str(), dir->fd(), name.c_str()) != 0) return os_error();
        return UnflushedFile{std::move(*file), std::move(*dir), std::move(replaced)};
    }();
    if (!placed) ::unlinkat(dir->fd(), tmp->c_str(), 0);
    return placed;
}

// The file's failure outranks the folder's, and only the folder is excused for EINVAL or ENOTSUP:
// (0, EINVAL) gives 0, (EINVAL, 0) gives EINVAL, and (0, EIO) gives EIO.
int unflushed_file_failure(int file_errno, int folder_errno) noexcept {
    if (file_errno != 0) return file_errno;
    return folder_errno == EINVAL || folder_errno == ENOTSUP ? 0 : folder_errno;
}

// The folder is flushed even when the file's flush fails, but the file's error is the one
// returned.
int flush_unflushed_file(const UnflushedFile& file) noexcept {
    const int file_errno = flush_file(file.file.fd());
    return unflushed_file_failure(file_errno, flush_file(file.folder.fd()));
}

int flush_file(int fd) noexcept {
    return do_fsync(fd) == 0 ? 0 : errno;
}

bool flush_hook_set() noexcept {
#ifdef NUVREL_TEST_BUILD
    return g_fsync_hook.load(std::memory_order_acquire) != nullptr;
#else
    return false;
#endif
}

// Flushes the whole file system that fd lies on, so one call can cover many files written without
// a flush.
int flush_file_system(int fd) noexcept {
#ifdef NUVREL_TEST_BUILD
    if (auto hook = g_file_system_flush_hook.load(std::memory_order_acquire)) return hook(fd) == 0 ? 0 : errno;
#endif
    return ::syncfs(fd) == 0 ? 0 : errno;
}

// O_TMPFILE makes a file with no name on the folder's file system, so a write abandoned or cut
// short by a crash leaves no entry to clean up.
std::expected<UnnamedFile, IoError> UnnamedFile::create(int folder_fd, NewFileMode mode) {
    const int fd = ::openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return os_error();
    FileHandle file(fd);
    if (mode == NewFileMode::owner_only && ::fchmod(fd, kFileMode) != 0) return os_error();
    return UnnamedFile(std::move(file));
}

// Has to come before a name is taken, since a successful link closes the descriptor.
std::expected<void, IoError> UnnamedFile::flush() {
    if (do_fsync(file_.fd()) != 0) return os_error();
    return {};
}

namespace {
// Linking a descriptor itself (AT_EMPTY_PATH) takes a privilege; its name under /proc does not,
// but costs a look-up of that name (and a new entry for it) at every link. Once the system
// refuses the first way, the process goes the second.
std::atomic<bool> g_descriptor_links{true};
}  // namespace

#ifdef NUVREL_TEST_BUILD
void set_descriptor_links_for_test(bool tried) noexcept {
    g_descriptor_links.store(tried, std::memory_order_relaxed);
}
#endif

// Links the file under its first name and closes it. A link never replaces, so a taken name fails
// with EEXIST; the file then stays open and can still be given a name, which write_whole_file_at
// relies on.
std::expected<void, IoError> UnnamedFile::take_free_name(int folder_fd, const char* name) {
    if (file_.fd() < 0) return os_error(EBADF);
    if (g_descriptor_links.load(std::memory_order_relaxed)) {
        if (::linkat(file_.fd(), "", folder_fd, name, AT_EMPTY_PATH) == 0) {
            (void)file_.close();
            return {};
        }
        // The other way would meet the same taken name.
        if (errno == EEXIST) return os_error();
        // Any other failure is the name under /proc's to answer.
        if (errno == ENOENT || errno == EPERM || errno == EINVAL)
            g_descriptor_links.store(false, std::memory_order_relaxed);
    }
    char self[32];
    // The prefix has 14 characters and a descriptor at most 10 digits, so 25 bytes with the final
    // zero fit.
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", file_.fd());
    // The /proc entry is a symbolic link; AT_SYMLINK_FOLLOW links the open file behind it instead.
    if (::linkat(AT_FDCWD, self, folder_fd, name, AT_SYMLINK_FOLLOW) != 0) return os_error();
    // Its bytes are flushed and it has its name: a failing close changes neither.
    (void)file_.close();
    return {};
}

// A link cannot replace, so the file is linked under a temporary name and renamed over the target.
// If the rename fails the file is gone, its handle closed and its only name removed, and a retry
// needs a new one.
std::expected<void, IoError> UnnamedFile::take_name(int folder_fd, const char* name) {
    auto tmp = temporary_name(name);
    NUVREL_CHECK(tmp);
    NUVREL_CHECK(take_free_name(folder_fd, tmp->c_str()));
    if (::renameat(folder_fd, tmp->c_str(), folder_fd, name) == 0) return {};
    const int e = errno;
    ::unlinkat(folder_fd, tmp->c_str(), 0);
    return os_error(e);
}

namespace {

// False once a file system refused an unnamed file, or there is no /proc to link one through.
std::atomic<bool> g_unnamed_files{true};

// Named fallback of write_whole_file_at. A crash midway can leave the temporary file behind, which
// the unnamed way avoids until it has to replace something.
std::expected<void, IoError> write_staged_at(int folder_fd, const char* name, std::span<const std::uint8_t> bytes,
                                             NewFileMode mode) {
    auto tmp = temporary_name(name);
    NUVREL_CHECK(tmp);
    const int fd = ::openat(folder_fd, tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(mode));
    if (fd < 0) return os_error();
    FileHandle file(fd);
    auto placed = [&]() -> std::expected<void, IoError> {
        if (mode == NewFileMode::owner_only && ::fchmod(fd, kFileMode) != 0) return os_error();
        NUVREL_CHECK(file.write_all(bytes));
        // Closed before the rename, so that a write error reported late leaves the old file in
        // place.
        NUVREL_CHECK(file.close());
        if (::renameat(folder_fd, tmp->c_str(), folder_fd, name) != 0) return os_error();
        return {};
    }();
    if (!placed) ::unlinkat(folder_fd, tmp->c_str(), 0);
    return placed;
}

}  // namespace

#ifdef NUVREL_TEST_BUILD
void set_unnamed_files_for_test(bool made) noexcept {
    g_unnamed_files.store(made, std::memory_order_relaxed);
}
#endif

// A free name is linked directly; a taken one goes through a temporary name and a rename. Nothing
// is flushed on either way, so a caller that needs the bytes to outlast a crash has to flush
// afterwards.
std::expected<void, IoError> write_whole_file_at(int folder_fd, const char* name, std::span<const std::uint8_t> bytes,
                                                 NewFileMode mode) {
    if (g_unnamed_files.load(std::memory_order_relaxed)) {
        auto file = UnnamedFile::create(folder_fd, mode);
        if (file) {
            NUVREL_CHECK(file->write_all(bytes));
            auto linked = file->take_free_name(folder_fd, name);
            if (!linked && linked.error().os_code == EEXIST) return file->take_name(folder_fd, name);
            // A folder removed meanwhile answers the same as a missing /proc.
            if (linked || linked.error().os_code != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return linked;
        } else if (const int e = file.error().os_code; e != EOPNOTSUPP && e != EISDIR && e != EINVAL) {
            // Failures such as a full disk or a denied folder would meet the staged way too, so
            // they are reported and the flag stays set.
            return std::unexpected(file.error());
        }
        // The flag covers the process, not just this folder. The whole span is then written anew
        // below, since the unnamed attempt left no name behind.
        g_unnamed_files.store(false, std::memory_order_relaxed);
    }
    return write_staged_at(folder_fd, name, bytes, mode);
}

// Flushes the data, renames, then flushes the folder. The result has mode 0600 whatever the old
// file had.
std::expected<void, IoError> atomic_write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // Every write gets its own temporary name: with one shared name, two writers could move
    // each other's half-written file into place.
    auto staged = StagedFile::write(path, bytes, NewFileMode::owner_only);
    NUVREL_CHECK(staged);
    if (auto r = staged->take_name(path); !r) return r;

    // A temporary file of the older fixed name ("<name>.tmp") is what a crash left behind.
    const auto legacy_tmp = folder_of(path) / (path.filename().string() + ".tmp");
    struct stat st {};
    // Only a regular file is removed, and a failed removal is ignored because the new content is
    // already in place.
    if (::lstat(legacy_tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(legacy_tmp.c_str());
    return {};
}

std::expected<void, IoError> atomic_write(const std::filesystem::path& path, std::string_view text) {
    return atomic_write(path,
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Returns without writing or flushing when a write would change nothing. The name must hold a
// regular file, not a link, with mode exactly 0600, our effective user as owner and the same size,
// and no leftover temporary file may exist.
std::expected<void, IoError> atomic_write_unless_same(const std::filesystem::path& path, std::string_view text) {
    struct stat st {};
    struct stat tmp_st {};
    const auto legacy_tmp = folder_of(path) / (path.filename().string() + ".tmp");
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == kFileMode &&
        st.st_uid == ::geteuid() && static_cast<std::uint64_t>(st.st_size) == text.size() &&
        ::lstat(legacy_tmp.c_str(), &tmp_st) != 0 && errno == ENOENT) {
        // Read only after the stat tests, so a different size costs no read. A file that cannot be
        // read is simply replaced.
        if (auto held = read_file(path); held && *held == text) return {};
    }
    return atomic_write(path, text);
}

// Existing ancestors keep their mode, while path itself is set to 0700 even if it was there
// before.
std::expected<void, IoError> ensure_private_dir(const std::filesystem::path& path) {
    if (path.empty()) return os_error(ENOENT);
    // Walk down from the first missing ancestor, creating each level owner-only.
    std::vector<std::filesystem::path> missing;
    // Collects from the innermost level outwards: for "a/b/c" with only "a" present, missing holds
    // "a/b/c" and then "a/b", so creation has to run in reverse.
    for (auto p = path; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
            break;
        }
        if (errno != ENOENT) return os_error();
        missing.push_back(p);
        // The root is its own parent and would repeat without end.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Another process may have made this level meanwhile, which serves as well.
        if (::mkdir(it->c_str(), kDirMode) != 0 && errno != EEXIST) return os_error();
    }
    return restrict_acl(path);
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error();
    FileHandle handle(fd);
    return read_to_end(fd);
}

std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path) {
    // O_NONBLOCK lets the open of a FIFO return at once and O_NOFOLLOW refuses a link as the last
    // part. The type is then checked on the descriptor, so the object checked is the one read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return os_error();
    FileHandle handle(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error();
    if (!S_ISREG(st.st_mode))
        return std::unexpected(IoError::other(path.filename().string() + " is not a regular file"));
    return read_to_end(fd);
}

// Spares the growing loop when the size is known. For size 100 the buffer has 101 bytes: a count
// up to 100 is taken as the whole text, while 101 shows growth and the other overload reads the
// rest.
std::expected<std::string, IoError> read_to_end(int fd, std::size_t size) {
    // One byte more than the size, so that a file that grew meanwhile shows it.
    std::string out(size + 1, '\0');
    ssize_t n = 0;
    do n = ::read(fd, out.data(), out.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return os_error();
    out.resize(static_cast<std::size_t>(n));
    if (out.size() <= size) return out;
    auto rest = read_to_end(fd);
    NUVREL_CHECK(rest);
    out += *rest;
    return out;
}

// Needs no size, as it goes on until read returns 0, so it also suits files that report none.
std::expected<std::string, IoError> read_to_end(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Raises only the soft limit, to the lower of the hard limit and 65536: with a hard limit of 4096
// it becomes 4096, with 524288 it becomes 65536. A soft limit already that high stays, and a
// failure leaves the old limit in force without notice.
void raise_open_file_limit() noexcept {
    // Not the whole hard limit: some programs started from here close every possible descriptor.
    constexpr rlim_t kMost = 65536;
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    const rlim_t want = std::min(r.rlim_max, kMost);
    if (r.rlim_cur >= want) return;
    r.rlim_cur = want;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace nuvrel::base
