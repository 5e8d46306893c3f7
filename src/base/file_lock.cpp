/*
 * Takes a blocking exclusive flock on a file opened for it; the object that owns the descriptor
 * unlocks and closes it when destroyed.
 */
#include "base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace nuvrel::base {

std::expected<FileLock, IoError> FileLock::acquire(const std::filesystem::path& lock_file) {
    int fd = ::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Kept first, since close may overwrite errno.
        int e = errno;
        ::close(fd);
        return std::unexpected(IoError::from_errno(e));
    }
    return FileLock(fd);
}

FileLock::~FileLock() {
    // A moved-from lock holds -1 and releases nothing.
    if (fd_ >= 0) {
        (void)::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

}  // namespace nuvrel::base
