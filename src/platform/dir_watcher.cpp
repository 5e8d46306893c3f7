#include "platform/dir_watcher.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io_error.hpp"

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
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        const ssize_t len = ::read(fd_, buf, sizeof buf);
        if (len < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            return std::unexpected(os_error(errno));
        }
        for (ssize_t off = 0; off < len;) {
            inotify_event ev;
            std::memcpy(&ev, buf + off, sizeof ev);
            const char* name = buf + off + sizeof(inotify_event);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            if (ev.mask & IN_Q_OVERFLOW) {
                out.push_back(Event{{}, true});
            } else if ((ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && ev.len > 0) {
                out.push_back(Event{std::string(name, ::strnlen(name, ev.len)), false});
            }
        }
    }
    return out;
}

}  // namespace nuvrel::platform
