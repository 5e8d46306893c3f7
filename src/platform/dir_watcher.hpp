#pragma once
// Change notification for one folder, not its subfolders (inotify). An entry is reported once
// it is whole: a file closed after writing, or an entry moved in from elsewhere. Creation alone
// is not reported, so a file still being written is never offered.
// The inbox's watch.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace nuvrel::platform {

class DirWatcher {
public:
    struct Event {
        std::string name;       // the entry's name in the folder; empty for an overflow
        bool overflow = false;  // notifications were dropped by the system
    };

    static std::expected<DirWatcher, PlatformError> create();
    DirWatcher(DirWatcher&& o) noexcept : fd_(o.fd_), wake_fd_(o.wake_fd_) { o.fd_ = o.wake_fd_ = -1; }
    DirWatcher& operator=(DirWatcher&&) = delete;
    DirWatcher(const DirWatcher&) = delete;
    ~DirWatcher();

    // A missing folder: "Input watch path is neither a file nor a directory."
    std::expected<void, PlatformError> watch(const std::filesystem::path& folder);

    // Waits at most `timeout`; an empty list when nothing arrived in that time or once interrupted.
    std::expected<std::vector<Event>, PlatformError> wait(std::chrono::milliseconds timeout);

    // From any thread: this wait and every later one return at once, so an owner that is stopping
    // need not wait out the timeout.
    void interrupt() noexcept;

private:
    DirWatcher(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
    int fd_;
    int wake_fd_;
};

}  // namespace nuvrel::platform
