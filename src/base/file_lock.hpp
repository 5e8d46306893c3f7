#pragma once
// An exclusive lock held across processes for one read-change-write of a shared file: `flock` on
// a lock file (created 0600 if missing) that is never removed, so every holder locks the same inode.
#include <expected>
#include <filesystem>

#include "base/io_error.hpp"

namespace nuvrel::base {

class FileLock {
public:
    // Blocks until the lock is held. The lock file's folder must exist.
    static std::expected<FileLock, IoError> acquire(const std::filesystem::path& lock_file);
    FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace nuvrel::base
