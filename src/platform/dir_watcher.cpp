/*
 * Pairs an inotify descriptor with an eventfd so that a wait for folder changes can be cut short
 * from another thread. create opens both, watch adds the folder, and wait polls the two together
 * and turns inotify's records into Events. interrupt raises the eventfd for good.
 */
#include "platform/dir_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/io_error.hpp"
#include "platform/inotify_read.hpp"

namespace nuvrel::platform {
namespace {

PlatformError os_error(int e) {
    return PlatformError{base::IoError::from_errno(e).to_string()};
}

}  // namespace

std::expected<DirWatcher, PlatformError> DirWatcher::create() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        // close may overwrite errno, so the reason eventfd failed is kept first.
        const int e = errno;
        ::close(fd);
        return std::unexpected(os_error(e));
    }
    return DirWatcher(fd, wake);
}

DirWatcher::~DirWatcher() {
    // A moved-from watcher holds -1 in both and closes nothing.
    if (fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void DirWatcher::interrupt() noexcept {
    const std::uint64_t one = 1;
    // Never read back: the counter stays up, so every later wait returns at once too.
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
}

std::expected<void, PlatformError> DirWatcher::watch(const std::filesystem::path& folder) {
    // IN_ONLYDIR makes a plain file fail with ENOTDIR, which shares the message of a missing
    // folder.
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
    if (wd >= 0) return {};
    if (errno == ENOENT || errno == ENOTDIR)
        return std::unexpected(PlatformError{"Input watch path is neither a file nor a directory."});
    return std::unexpected(os_error(errno));
}

std::expected<std::vector<DirWatcher::Event>, PlatformError> DirWatcher::wait(std::chrono::milliseconds timeout) {
    std::vector<Event> out;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(p, 2, static_cast<int>(timeout.count()));
    if (n < 0) {
        // A signal ends the wait early and looks like a timeout to the caller.
        if (errno == EINTR) return out;
        return std::unexpected(os_error(errno));
    }
    // The wake-up wins over changes that arrived with it: those stay unread in inotify's queue.
    if (n == 0 || p[1].revents != 0 || p[0].revents == 0) return out;
    const int err = read_inotify_events(fd_, [&](std::uint32_t mask, int, std::string_view name) {
        // Tested before the name, because an overflow record has none and would otherwise be
        // dropped.
        if (mask & IN_Q_OVERFLOW) {
            out.push_back(Event{{}, true});
        } else if ((mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && !name.empty()) {
            out.push_back(Event{std::string(name), false});
        }
    });
    if (err != 0) return std::unexpected(os_error(err));
    return out;
}

}  // namespace nuvrel::platform
