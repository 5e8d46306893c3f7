#include "platform/file_set_watch.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/inotify_read.hpp"
#include "platform/tree_watcher.hpp"

namespace nuvrel::platform {
namespace file_set_watch_detail {
namespace {

namespace fs = std::filesystem;

// The folder itself moved, removed or its access changed; the kernel adds IN_IGNORED and
// IN_UNMOUNT on its own.
constexpr std::uint32_t kSelfEvents = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB;
// Which entry a name leads to, or whether it may be entered.
constexpr std::uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
// A watched file's name, and its bytes written through that name.
constexpr std::uint32_t kFileNameEvents = kNameEvents | IN_MODIFY | IN_CLOSE_WRITE;
// A watched file itself, written or changed through any of its names (a hard link elsewhere).
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
// The entries of an Entries folder.
constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// After a failure to set the watches up (out of watches or descriptors, a folder that cannot be
// watched), how long the watch says it cannot tell before it tries again.
constexpr auto kRetryAfter = std::chrono::seconds(5);

// One folder or file of the targets' paths, as the targets name them.
struct Node {
    std::map<std::string, Node, std::less<>> children;
    bool contents = false;  // a Contents target
    bool entries = false;   // an Entries target
};

// What matters of the events of one watch.
struct Interest {
    bool file = false;  // a watched file: every event
    bool any_entry = false;
    std::map<std::string, std::uint32_t, std::less<>> names;  // entry name → the events that matter
};

bool plain_absolute(const fs::path& p) {
    if (!p.is_absolute()) return false;
    bool first = true;
    for (const auto& part : p) {
        if (first) {
            first = false;  // the root
            continue;
        }
        const auto& s = part.native();
        if (s.empty() || s == "." || s == "..") return false;
    }
    return true;
}

}  // namespace
}  // namespace file_set_watch_detail

struct FileSetWatch::Impl {
    using Node = file_set_watch_detail::Node;
    using Interest = file_set_watch_detail::Interest;

    std::vector<Target> targets;
    int epoll = -1;
    int mounts = -1;   // the mount table, which signals every mount and unmount
    int inotify = -1;  // made anew at each setting up, so no watch of an earlier one is left over
    std::uint64_t number = 0;
    bool stale = true;     // set up again at the next look
    bool trusted = false;  // the watches cover every target
    std::chrono::steady_clock::time_point retry_at{};
    std::unordered_map<int, Interest> interests;  // by watch descriptor

    ~Impl() {
        if (inotify >= 0) ::close(inotify);
        if (mounts >= 0) ::close(mounts);
        if (epoll >= 0) ::close(epoll);
    }

    // Every look after this one answers a new number. False when the watches cannot cover the
    // targets.
    bool set_up() {
        ++number;
        stale = false;
        trusted = false;
        interests.clear();
        if (inotify >= 0) ::close(inotify);  // leaves the epoll set with it
        inotify = -1;
        Node root;
        for (const auto& t : targets) {
            if (!file_set_watch_detail::plain_absolute(t.path)) return false;
            Node* n = &root;
            bool first = true;
            for (const auto& part : t.path) {
                if (first) {
                    first = false;
                    continue;
                }
                n = &n->children[part.native()];
            }
            (t.kind == Kind::Contents ? n->contents : n->entries) = true;
        }
        if (epoll < 0) epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0) return false;
        if (mounts < 0) {
            // Opened before any folder is looked at: a mount after this point is signalled.
            mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
            if (mounts < 0) return false;
            epoll_event ev{};
            ev.events = EPOLLPRI;
            ev.data.fd = mounts;
            if (::epoll_ctl(epoll, EPOLL_CTL_ADD, mounts, &ev) != 0) {
                ::close(mounts);
                mounts = -1;
                return false;
            }
        }
        inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify < 0) return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = inotify;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, inotify, &ev) != 0) return false;
        trusted = watch_folder(root, "/");
        return trusted;
    }

    // Watches the folder before it looks at its entries, so an entry replaced meanwhile is
    // reported. `dir` is a folder, not a link.
    bool watch_folder(const Node& node, const std::filesystem::path& dir) {
        using namespace file_set_watch_detail;
        std::uint32_t mask = kSelfEvents | (node.entries ? kEntryEvents : 0);
        for (const auto& [name, child] : node.children) mask |= child.contents ? kFileNameEvents : kNameEvents;
        const int wd = ::inotify_add_watch(inotify, dir.c_str(), mask | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD);
        if (wd < 0 || !TreeWatcher::reports_all_changes(dir)) return false;
        Interest& in = interests[wd];
        in.any_entry = in.any_entry || node.entries;
        for (const auto& [name, child] : node.children)
            in.names[name] |= child.contents ? kFileNameEvents : kNameEvents;
        for (const auto& [name, child] : node.children) {
            const std::filesystem::path path = dir / name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) {
                // Nothing of that name, or not to be entered: the folder's watch reports the
                // entry that comes or the access that changes.
                if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) continue;
                return false;
            }
            if (S_ISLNK(st.st_mode)) return false;
            if (child.contents) {
                if (!S_ISREG(st.st_mode) || !watch_file(path)) return false;
            } else if (S_ISDIR(st.st_mode)) {
                if (!watch_folder(child, path)) return false;
            }
            // Otherwise no path through this entry leads anywhere until its name is given to a
            // folder, which the watch reports.
        }
        return true;
    }

    bool watch_file(const std::filesystem::path& file) {
        const int wd = ::inotify_add_watch(inotify, file.c_str(),
                                           file_set_watch_detail::kFileEvents | IN_DONT_FOLLOW | IN_MASK_ADD);
        if (wd < 0 || !TreeWatcher::reports_all_changes(file)) return false;
        interests[wd].file = true;
        return true;
    }

    bool matters(std::uint32_t mask, int wd, std::string_view name) const {
        if ((mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT)) != 0) return true;
        const auto it = interests.find(wd);
        if (it == interests.end() || it->second.file || name.empty()) return true;
        const Interest& in = it->second;
        if (in.any_entry && (mask & file_set_watch_detail::kEntryEvents) != 0) return true;
        const auto n = in.names.find(name);
        return n != in.names.end() && (mask & n->second) != 0;
    }

    // Takes every queued event; true when one of them matters.
    bool drain() {
        bool changed = false;
        const int err = read_inotify_events(inotify, [&](std::uint32_t mask, int wd, std::string_view name) {
            changed = changed || matters(mask, wd, name);
        });
        return changed || err != 0;
    }
};

FileSetWatch::FileSetWatch() : impl_(std::make_unique<Impl>()) {}
FileSetWatch::~FileSetWatch() = default;

void FileSetWatch::watch(std::vector<Target> targets) {
    impl_->targets = std::move(targets);
    impl_->stale = true;
}

std::optional<std::uint64_t> FileSetWatch::look() {
    Impl& s = *impl_;
    if (s.stale || (!s.trusted && std::chrono::steady_clock::now() >= s.retry_at)) {
        if (!s.set_up()) s.retry_at = std::chrono::steady_clock::now() + file_set_watch_detail::kRetryAfter;
    }
    if (s.epoll < 0) return std::nullopt;
    epoll_event evs[2];
    const int n = ::epoll_wait(s.epoll, evs, 2, 0);
    bool changed = n < 0;
    for (int i = 0; i < n; ++i) changed = (evs[i].data.fd == s.inotify ? s.drain() : true) || changed;
    if (changed && !s.set_up()) s.retry_at = std::chrono::steady_clock::now() + file_set_watch_detail::kRetryAfter;
    if (!s.trusted) return std::nullopt;
    return s.number;
}

}  // namespace nuvrel::platform
