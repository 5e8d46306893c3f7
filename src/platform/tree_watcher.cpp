/*
 * Wraps one inotify descriptor. The id that watch returns for a folder comes back as Event::folder
 * from drain, which is how a caller ties an event to its folder. A move leaves -1 behind, so the
 * descriptor is closed once.
 */
#include "platform/tree_watcher.hpp"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io_error.hpp"
#include "platform/inotify_read.hpp"

namespace nuvrel::platform {
namespace tree_watcher_detail {
namespace {

PlatformError tree_watch_error(int e) {
    return PlatformError{base::IoError::from_errno(e).to_string()};
}

// IN_ONLYDIR with IN_DONT_FOLLOW makes adding a watch fail for a plain file or a symbolic link.
// IN_MODIFY also reports writes to a file that stays open.
constexpr std::uint32_t kTreeWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                         IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                         IN_DONT_FOLLOW;
// IN_IGNORED and IN_UNMOUNT are missing from the mask above because the kernel sends them unasked.
constexpr std::uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

}  // namespace
}  // namespace tree_watcher_detail

std::expected<TreeWatcher, PlatformError> TreeWatcher::create() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(tree_watcher_detail::tree_watch_error(errno));
    return TreeWatcher(fd);
}

TreeWatcher& TreeWatcher::operator=(TreeWatcher&& o) noexcept {
    // Without this check, assigning to itself would close the descriptor and lose it.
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
    // Adding a folder that is already watched returns the same id again, not a second watch.
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), tree_watcher_detail::kTreeWatchMask);
    if (wd < 0) return std::unexpected(tree_watcher_detail::tree_watch_error(errno));
    return wd;
}

std::expected<std::vector<TreeWatcher::Event>, PlatformError> TreeWatcher::drain() {
    std::vector<Event> out;
    const int err = read_inotify_events(fd_, [&](std::uint32_t mask, int wd, std::string_view name) {
        Event e;
        e.folder = wd;
        // An overflow event belongs to no folder and carries the id -1, so callers must test it
        // before looking up the folder.
        e.overflow = (mask & IN_Q_OVERFLOW) != 0;
        e.on_self = (mask & tree_watcher_detail::kSelfEvents) != 0;
        e.is_folder = (mask & IN_ISDIR) != 0;
        e.name = name;
        out.push_back(std::move(e));
    });
    // On an error the events gathered so far are dropped too, though they have already left the
    // queue.
    if (err != 0) return std::unexpected(tree_watcher_detail::tree_watch_error(err));
    return out;
}

bool TreeWatcher::reports_all_changes(const std::filesystem::path& folder) {
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0) return false;
    // Where f_type is a signed 32-bit word, the larger magic numbers would be negative without the
    // cast and match no case.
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
