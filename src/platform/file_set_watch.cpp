#include "platform/file_set_watch.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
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

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A thread's own epoll set over a watch's queue and its own descriptor of the mount table.
// Threads never share one: reading the mount table's signal takes it, and a shared set would be
// one lock that every look of every thread goes through.
struct ThreadSide {
    std::uint64_t watch_id = 0;
    int epoll = -1;
    int mounts = -1;
    ThreadSide() = default;
    ThreadSide(const ThreadSide&) = delete;
    ThreadSide& operator=(const ThreadSide&) = delete;
    ~ThreadSide() {
        if (mounts >= 0) ::close(mounts);
        if (epoll >= 0) ::close(epoll);
    }
};

// Set once the thread's list is gone (at its end, or the main thread's before the statics').
thread_local bool thread_sides_gone = false;

struct ThreadSides {
    std::vector<std::unique_ptr<ThreadSide>> sides;
    ~ThreadSides() { thread_sides_gone = true; }
};

// Null once the thread's list is gone.
std::vector<std::unique_ptr<ThreadSide>>* thread_sides() {
    thread_local ThreadSides list;
    return thread_sides_gone ? nullptr : &list.sides;
}

ThreadSide* thread_side(std::uint64_t watch_id) {
    if (auto* sides = thread_sides())
        for (auto& s : *sides)
            if (s->watch_id == watch_id) return s.get();
    return nullptr;
}

// The number's lowest bit: the queue is being read or the watches changed; the next: the
// watches cover every target. Numbers given out are the rest counted up, with the second bit set.
constexpr std::uint64_t kChanging = 1;
constexpr std::uint64_t kTrusted = 2;
constexpr std::uint64_t kStep = 4;

std::atomic<std::uint64_t> next_watch_id{1};

}  // namespace
}  // namespace file_set_watch_detail

// A look that finds its thread's set quiet and the number unchanged around it takes no lock.
// Whoever reads the shared queue or changes the watches holds `mutex` and marks the number
// first, so a look that finds the queue emptied by another thread also finds the number moved
// (the kernel's lock on the queue orders the two), and goes the slow way. The mark is taken off
// after: the same number when nothing read mattered, a new one otherwise.
struct FileSetWatch::Impl {
    using Node = file_set_watch_detail::Node;
    using Interest = file_set_watch_detail::Interest;
    using ThreadSide = file_set_watch_detail::ThreadSide;

    const std::uint64_t id = file_set_watch_detail::next_watch_id.fetch_add(1);
    std::mutex mutex;
    std::atomic<std::uint64_t> number{0};
    std::atomic<std::int64_t> retry_at{0};  // steady ns: when a watch that cannot tell tries again
    // Under `mutex`:
    std::vector<Target> targets;
    int inotify = -1;  // one queue for the watch's life; its watches are replaced at each setting up
    std::vector<int> wds;
    std::unordered_map<int, Interest> interests;  // by watch descriptor

    ~Impl() {
        if (inotify >= 0) ::close(inotify);  // leaves every thread's set with it
        // This thread's set goes now; another thread's at that thread's end.
        if (auto* sides = file_set_watch_detail::thread_sides())
            std::erase_if(*sides, [this](const auto& s) { return s->watch_id == id; });
    }

    static bool trusted(std::uint64_t n) { return (n & file_set_watch_detail::kTrusted) != 0; }

    // The number marked while the queue is read or the watches change.
    std::uint64_t begin_change() {
        const std::uint64_t n = number.load(std::memory_order_relaxed);
        number.store(n | file_set_watch_detail::kChanging, std::memory_order_seq_cst);
        return n;
    }
    void end_change(std::uint64_t was) { number.store(was, std::memory_order_seq_cst); }

    // This thread's set, made on its first look; null when it cannot be made.
    ThreadSide* side_for_this_thread() {
        auto side = std::make_unique<ThreadSide>();
        side->watch_id = id;
        side->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (side->epoll < 0) return nullptr;
        // Opened before the watches are set up again below: a mount after this point is signalled.
        side->mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (side->mounts < 0) return nullptr;
        epoll_event ev{};
        ev.events = EPOLLPRI;
        ev.data.fd = side->mounts;
        if (::epoll_ctl(side->epoll, EPOLL_CTL_ADD, side->mounts, &ev) != 0) return nullptr;
        if (inotify < 0) inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify < 0) return nullptr;
        ev.events = EPOLLIN;
        ev.data.fd = inotify;
        if (::epoll_ctl(side->epoll, EPOLL_CTL_ADD, inotify, &ev) != 0) return nullptr;
        auto* sides = file_set_watch_detail::thread_sides();
        if (!sides) return nullptr;
        sides->push_back(std::move(side));
        return sides->back().get();
    }

    // Every look from now on answers a new number.
    void set_up() {
        using namespace file_set_watch_detail;
        const std::uint64_t was = begin_change();
        const bool ok = set_up_watches();
        if (!ok) retry_at.store(steady_ns() + kRetryAfterNs, std::memory_order_relaxed);
        end_change((was & ~(kChanging | kTrusted)) + kStep + (ok ? kTrusted : 0));
    }

    static constexpr std::int64_t kRetryAfterNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(file_set_watch_detail::kRetryAfter).count();

    // False when the watches cannot cover the targets. Events of the watches it removes are
    // left in the queue under descriptors no longer known, and pass unnoticed: the new number
    // stands for all of them.
    bool set_up_watches() {
        for (const int wd : wds) ::inotify_rm_watch(inotify, wd);
        wds.clear();
        interests.clear();
        if (inotify < 0) return false;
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
        return watch_folder(root, "/");
    }

    int add_watch(const std::filesystem::path& path, std::uint32_t mask) {
        const int wd = ::inotify_add_watch(inotify, path.c_str(), mask | IN_DONT_FOLLOW | IN_MASK_ADD);
        if (wd >= 0) wds.push_back(wd);
        return wd;
    }

    // Watches the folder before it looks at its entries, so an entry replaced meanwhile is
    // reported. `dir` is a folder, not a link.
    bool watch_folder(const Node& node, const std::filesystem::path& dir) {
        using namespace file_set_watch_detail;
        std::uint32_t mask = kSelfEvents | (node.entries ? kEntryEvents : 0);
        for (const auto& [name, child] : node.children) mask |= child.contents ? kFileNameEvents : kNameEvents;
        const int wd = add_watch(dir, mask | IN_ONLYDIR);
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
        const int wd = add_watch(file, file_set_watch_detail::kFileEvents);
        if (wd < 0 || !TreeWatcher::reports_all_changes(file)) return false;
        interests[wd].file = true;
        return true;
    }

    // Events of watches removed at a setting up carry descriptors no longer known: the number
    // moved past them then.
    bool matters(std::uint32_t mask, int wd, std::string_view name) const {
        if ((mask & IN_Q_OVERFLOW) != 0) return true;
        const auto it = interests.find(wd);
        if (it == interests.end()) return false;
        const Interest& in = it->second;
        if (in.file || name.empty() || (mask & (IN_IGNORED | IN_UNMOUNT)) != 0) return true;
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

    // The way through the lock: a first look of this thread, what its set reported (`seen` of
    // `n` events, taken already: the mount table's signal is gone once read), or a watch that
    // could not tell and may try again.
    std::optional<std::uint64_t> look_locked(ThreadSide* side, const epoll_event* seen, int n) {
        std::lock_guard lk(mutex);
        bool changed = false;
        epoll_event evs[2];
        if (!side) {
            side = side_for_this_thread();
            if (!side) return std::nullopt;
            // A mount before this thread's look at the mount table is seen only by setting up.
            changed = true;
            n = ::epoll_wait(side->epoll, evs, 2, 0);
            seen = evs;
        }
        if (!trusted(number.load(std::memory_order_relaxed)) &&
            file_set_watch_detail::steady_ns() >= retry_at.load(std::memory_order_relaxed))
            changed = true;
        if (n < 0) changed = true;
        for (int i = 0; i < n; ++i) {
            if (seen[i].data.fd != inotify) {
                changed = true;  // the mount table
                continue;
            }
            const std::uint64_t was = begin_change();
            const bool mattered = drain();
            // A change read stays marked until set_up() gives the new number: a look in between
            // would find the queue empty and the old number unmarked, and answer it again.
            if (!mattered) end_change(was);
            changed = changed || mattered;
        }
        if (changed) set_up();
        const std::uint64_t now = number.load(std::memory_order_relaxed);
        if (!trusted(now)) return std::nullopt;
        return now;
    }
};

FileSetWatch::FileSetWatch() : impl_(std::make_unique<Impl>()) {}
FileSetWatch::~FileSetWatch() = default;

void FileSetWatch::watch(std::vector<Target> targets) {
    std::lock_guard lk(impl_->mutex);
    impl_->targets = std::move(targets);
    if (impl_->inotify < 0) impl_->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    impl_->set_up();
}

std::optional<std::uint64_t> FileSetWatch::look() {
    Impl& s = *impl_;
    file_set_watch_detail::ThreadSide* side = file_set_watch_detail::thread_side(s.id);
    if (!side) return s.look_locked(nullptr, nullptr, 0);
    const std::uint64_t before = s.number.load(std::memory_order_acquire);
    epoll_event evs[2];
    const int n = ::epoll_wait(side->epoll, evs, 2, 0);
    if (n == 0 && (before & file_set_watch_detail::kChanging) == 0 &&
        s.number.load(std::memory_order_acquire) == before) {
        if (Impl::trusted(before)) return before;
        if (file_set_watch_detail::steady_ns() < s.retry_at.load(std::memory_order_relaxed)) return std::nullopt;
    }
    return s.look_locked(side, evs, n);
}

}  // namespace nuvrel::platform
