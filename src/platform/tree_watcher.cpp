#include "platform/tree_watcher.hpp"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io_error.hpp"

namespace nuvrel::platform {
namespace tree_watcher_detail {
namespace {

PlatformError tree_watch_error(int e) {
    return PlatformError{base::IoError::from_errno(e).to_string()};
}

constexpr std::uint32_t kTreeWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                         IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                         IN_DONT_FOLLOW;
constexpr std::uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

}  // namespace
}  // namespace tree_watcher_detail

std::expected<TreeWatcher, PlatformError> TreeWatcher::create() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(tree_watcher_detail::tree_watch_error(errno));
    return TreeWatcher(fd);
}

TreeWatcher& TreeWatcher::operator=(TreeWatcher&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

TreeWatcher::~TreeWatcher() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<int, PlatformError> TreeWatcher::watch(const std::filesystem::path& folder) {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), tree_watcher_detail::kTreeWatchMask);
    if (wd < 0) return std::unexpected(tree_watcher_detail::tree_watch_error(errno));
    return wd;
}

std::expected<std::vector<TreeWatcher::Event>, PlatformError> TreeWatcher::drain() {
    std::vector<Event> out;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        const ssize_t len = ::read(fd_, buf, sizeof buf);
        if (len < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            return std::unexpected(tree_watcher_detail::tree_watch_error(errno));
        }
        if (len == 0) break;
        for (ssize_t off = 0; off < len;) {
            inotify_event ev;
            std::memcpy(&ev, buf + off, sizeof ev);
            const char* name = buf + off + sizeof(inotify_event);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            Event e;
            e.folder = ev.wd;
            e.overflow = (ev.mask & IN_Q_OVERFLOW) != 0;
            e.on_self = (ev.mask & tree_watcher_detail::kSelfEvents) != 0;
            e.is_folder = (ev.mask & IN_ISDIR) != 0;
            if (ev.len > 0) e.name.assign(name, ::strnlen(name, ev.len));
            out.push_back(std::move(e));
        }
    }
    return out;
}

bool TreeWatcher::reports_all_changes(const std::filesystem::path& folder) {
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

}  // namespace nuvrel::platform
