#include "platform/dir_watcher.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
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
    return DirWatcher(fd);
}

DirWatcher::~DirWatcher() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, PlatformError> DirWatcher::watch(const std::filesystem::path& folder) {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
    if (wd >= 0) return {};
    if (errno == ENOENT || errno == ENOTDIR)
        return std::unexpected(PlatformError{"Input watch path is neither a file nor a directory."});
    return std::unexpected(os_error(errno));
}

std::expected<std::vector<DirWatcher::Event>, PlatformError> DirWatcher::wait(std::chrono::milliseconds timeout) {
    std::vector<Event> out;
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0) {
        if (errno == EINTR) return out;
        return std::unexpected(os_error(errno));
    }
    if (n == 0) return out;
    const int err = read_inotify_events(fd_, [&](std::uint32_t mask, int, std::string_view name) {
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
