/*
 * Reads a file together with a stamp of its identity, mode, size and times, and hands the stamp
 * out only when it can stand for the text read. Both stamped readers share one template, which
 * notes the clock, opens, stats, reads, stats again and compares. A stamp taken from a bare path
 * carries no such proof and serves for comparing with one kept earlier. The wrappers offer the
 * same steps to callers that read for themselves.
 */
#include "base/file_stamp.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/expected.hpp"
#include "base/files.hpp"

namespace nuvrel::base {
namespace file_stamp_detail {
namespace {

constexpr std::int64_t kStampNsPerSecond = 1'000'000'000;
// Far above a kernel tick, the step of a file system that keeps nanoseconds.
constexpr std::int64_t kFineStampWindowNs = 100'000'000;
// Above the two seconds of the coarsest local file system, for one that keeps whole seconds.
constexpr std::int64_t kCoarseStampWindowNs = 3 * kStampNsPerSecond;
#ifndef F2FS_SUPER_MAGIC
constexpr long F2FS_SUPER_MAGIC = 0xF2F52010;
#endif

// One integer, so stamps can be compared and subtracted: 2 s and 5 ns become 2'000'000'005.
std::int64_t ns_of(const timespec& t) noexcept {
    return static_cast<std::int64_t>(t.tv_sec) * kStampNsPerSecond + t.tv_nsec;
}

FileStamp stamp_of(const struct stat& st) noexcept {
    return FileStamp{st.st_dev,         st.st_ino,        st.st_mode, static_cast<std::int64_t>(st.st_size),
                     ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

// Local file systems, whose stamps change with every write that an open would see.
bool stamps_are_own(int fd) noexcept {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case BTRFS_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

bool settled(const FileStamp& s, std::int64_t read_began_ns) noexcept {
    // A stamp with nanoseconds comes from a file system that keeps them; whole seconds may be all
    // the file system keeps.
    const bool fine = s.mtime_ns % kStampNsPerSecond != 0 || s.ctime_ns % kStampNsPerSecond != 0;
    // The later of the two counts, since mtime can be set back by hand while ctime moves with that
    // very change.
    const std::int64_t last_change = s.mtime_ns > s.ctime_ns ? s.mtime_ns : s.ctime_ns;
    // With nanosecond stamps a change 150 ms before the read passes and one 50 ms before it does
    // not; with whole seconds it must lie more than 3 s back. A change time ahead of the clock
    // gives a negative gap and fails as well.
    return read_began_ns - last_change > (fine ? kFineStampWindowNs : kCoarseStampWindowNs);
}

}  // namespace
}  // namespace file_stamp_detail

FileStamp file_stamp_of(const struct ::stat& st) noexcept {
    return file_stamp_detail::stamp_of(st);
}
std::int64_t file_stamp_clock_ns() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return file_stamp_detail::ns_of(now);
}
bool file_stamp_settled(const FileStamp& s, std::int64_t read_began_ns) noexcept {
    return file_stamp_detail::settled(s, read_began_ns);
}
bool file_stamps_are_own(int fd) noexcept {
    return file_stamp_detail::stamps_are_own(fd);
}

namespace file_stamp_detail {
namespace {

template <class Out, class Read>
std::expected<Out, IoError> read_stamped(const std::filesystem::path& path, Read read) {
    // Taken before the open, so that a slow read cannot make a fresh change look old.
    timespec began{};
    ::clock_gettime(CLOCK_REALTIME, &began);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    FileHandle handle(fd);
    struct stat before {};
    const bool stamped = ::fstat(fd, &before) == 0;
    auto text = read(fd);
    NUVREL_CHECK(text);
    Out out{std::move(*text), std::nullopt};
    struct stat after {};
    // A failed stat costs the caller the stamp, not the text.
    if (!stamped || ::fstat(fd, &after) != 0) return out;
    const FileStamp s = stamp_of(before);
    // The size test turns away files that report size 0 yet yield text, as many under /proc do.
    if (s == stamp_of(after) && static_cast<std::int64_t>(out.text.size()) == s.size && S_ISREG(before.st_mode) &&
        settled(s, ns_of(began)) && stamps_are_own(fd))
        out.stamp = s;
    return out;
}

std::expected<SecretString, IoError> read_secret_to_end(int fd) {
    SecretString out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is kept before the wipe, which runs at the end of the file and on failure
            // alike because the buffer held secret bytes.
            const int err = errno;
            secure_zero(buf, sizeof buf);
            if (n < 0) return std::unexpected(IoError::from_errno(err));
            return out;
        }
        out.append({buf, static_cast<std::size_t>(n)});
    }
}

}  // namespace
}  // namespace file_stamp_detail

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_stamp_detail::stamp_of(st);
}

std::expected<StampedText, IoError> read_file_stamped(const std::filesystem::path& path) {
    return file_stamp_detail::read_stamped<StampedText>(path, [](int fd) { return read_to_end(fd); });
}

std::expected<StampedSecretText, IoError> read_secret_file_stamped(const std::filesystem::path& path) {
    return file_stamp_detail::read_stamped<StampedSecretText>(path, &file_stamp_detail::read_secret_to_end);
}

}  // namespace nuvrel::base
