#include "platform/open_without_links.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "nuvrel_test_build.hpp"

namespace nuvrel::platform {
namespace {

// Once refused as unknown, not asked again: every call would fail the same way.
std::atomic<bool> g_missing{false};
#ifdef NUVREL_TEST_BUILD
std::atomic<bool> g_walks{false};
#endif

bool walks() noexcept {
#ifdef NUVREL_TEST_BUILD
    if (g_walks.load(std::memory_order_relaxed)) return true;
#endif
    return g_missing.load(std::memory_order_relaxed);
}

constexpr int kMaxLinks = 40;

struct Name {
    std::string text;
    bool from_link = false;
};

// The names of `text` pushed so that the first is taken next; "" and "." are no names.
void push_names(std::vector<Name>& pending, std::string_view text, bool from_link) {
    const std::size_t before = pending.size();
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view name = text.substr(start, end - start);
        if (!name.empty() && name != ".") pending.push_back(Name{std::string(name), from_link});
        start = end + 1;
    }
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(before), pending.end());
}

int duplicate(int fd) noexcept {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// The system refuses O_NOATIME for a file of another owner: such a file is opened as any other.
template <class Open>
int open_noatime_where_allowed(int flags, Open&& open) noexcept {
    const int fd = open(flags);
    if (fd < 0 && errno == EPERM && (flags & O_NOATIME)) return open(flags & ~O_NOATIME);
    return fd;
}

}  // namespace

unsigned long long resolve_without_links(bool beneath) noexcept {
    return RESOLVE_NO_SYMLINKS | (beneath ? RESOLVE_BENEATH : 0);
}

bool has_open_without_links() noexcept {
    return !walks();
}

#ifdef NUVREL_TEST_BUILD
void set_open_without_links_walks_for_test(bool walks) noexcept {
    g_walks.store(walks, std::memory_order_relaxed);
}
#endif

int open_without_links(int dir, const char* path, int flags, bool beneath) noexcept {
    if (!walks()) {
        const int fd = open_noatime_where_allowed(flags, [&](int f) {
            open_how how{};
            how.flags = static_cast<unsigned long long>(f | O_CLOEXEC);
            how.resolve = resolve_without_links(beneath);
            return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
        });
        if (fd >= 0 || errno != ENOSYS) return fd;
        g_missing.store(true, std::memory_order_relaxed);
    }
    std::string_view rest(path);
    base::FileHandle root;
    if (rest.starts_with('/')) {
        if (beneath) {
            errno = EXDEV;
            return -1;
        }
        root = base::FileHandle(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (root.fd() < 0) return -1;
        dir = root.fd();
    }
    // A link as the last name is opened as itself only where the caller asked for that.
    const bool link_itself = (flags & O_PATH) && (flags & O_NOFOLLOW);
    try {
        Reached r = reach_beneath(dir, {}, rest, flags, Links::refused, !link_itself);
        if (r.error == 0 && r.missing > 0) r.error = ENOENT;
        if (r.error != 0) {
            errno = r.error;
            return -1;
        }
        return r.entry.release();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

Reached reach_beneath(int dir, std::string_view dir_real, std::string_view path, int flags, Links links,
                      bool follow_last) {
    Reached out;
    std::vector<Name> pending;
    push_names(pending, path, false);
    std::vector<base::FileHandle> folders;  // each opened in the one before it, the first in `dir`
    std::vector<std::string>& real = out.real;
    int links_met = 0;
    const auto top = [&] { return folders.empty() ? dir : folders.back().fd(); };
    const auto failed = [&](int e) {
        out.error = e;
        out.folder = base::FileHandle();
        out.entry = base::FileHandle();
        return std::move(out);
    };
    const auto hold_folder = [&] {
        out.folder = folders.empty() ? base::FileHandle(duplicate(dir)) : std::move(folders.back());
    };
    while (!pending.empty()) {
        Name name = std::move(pending.back());
        pending.pop_back();
        if (name.text == "..") {
            if (folders.empty()) return failed(EXDEV);
            folders.pop_back();
            real.pop_back();
            continue;
        }
        const bool last = pending.empty();
        int met = 0;  // the errno of the open that met what may be a link
        if (!last || !follow_last) {
            const int how = last ? (flags | O_NOFOLLOW) : (O_PATH | O_DIRECTORY | O_NOFOLLOW);
            const int fd = open_noatime_where_allowed(
                how, [&](int f) { return ::openat(top(), name.text.c_str(), f | O_CLOEXEC); });
            if (fd >= 0 && last) {
                out.entry = base::FileHandle(fd);
                real.push_back(std::move(name.text));
                hold_folder();
                return out;
            }
            if (fd >= 0) {
                folders.emplace_back(fd);
                real.push_back(std::move(name.text));
                continue;
            }
            if (errno == ENOENT && !name.from_link) {
                // The rest is missing: what a caller may make, name by name.
                real.push_back(std::move(name.text));
                out.missing = 1;
                while (!pending.empty()) {
                    Name more = std::move(pending.back());
                    pending.pop_back();
                    if (more.text == ".." || more.from_link) return failed(ENOENT);
                    real.push_back(std::move(more.text));
                    ++out.missing;
                }
                hold_folder();
                return out;
            }
            if (errno == ENOENT) {
                out.dangling = true;
                return failed(ENOENT);
            }
            // A link asked to be a folder answers ENOTDIR (ELOOP on some systems).
            if ((errno != ENOTDIR && errno != ELOOP) || last) return failed(errno);
            met = errno;
        } else {
            const int fd = open_noatime_where_allowed(
                flags, [&](int f) { return ::openat(top(), name.text.c_str(), f | O_NOFOLLOW | O_CLOEXEC); });
            base::FileHandle opened(fd);
            struct stat st {};
            // An O_PATH open of a link opens the link itself.
            const bool link = fd >= 0 && (flags & O_PATH) && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
            if (fd >= 0 && !link) {
                out.entry = std::move(opened);
                real.push_back(std::move(name.text));
                hold_folder();
                return out;
            }
            if (fd < 0 && errno == ENOENT) {
                if (name.from_link) {
                    out.dangling = true;
                    return failed(ENOENT);
                }
                real.push_back(std::move(name.text));
                out.missing = 1;
                hold_folder();
                return out;
            }
            // A link asked to be a folder (O_DIRECTORY) answers ENOTDIR.
            if (fd < 0 && errno != ELOOP && errno != ENOTDIR) return failed(errno);
            met = link ? ELOOP : errno;
        }
        // Perhaps a link: opened as itself, its text read from what was opened.
        base::FileHandle link(::openat(top(), name.text.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (link.fd() < 0) return failed(errno);
        struct stat st {};
        if (::fstat(link.fd(), &st) != 0) return failed(errno);
        if (!S_ISLNK(st.st_mode)) {
            // No folder on the way, or no link at the end: ENOTDIR; unless the name changed since
            // it was met, and is met again.
            if (!(last ? met == ELOOP : S_ISDIR(st.st_mode))) return failed(ENOTDIR);
            if (++links_met > kMaxLinks) return failed(ELOOP);
            pending.push_back(std::move(name));
            continue;
        }
        if (links == Links::refused || ++links_met > kMaxLinks) return failed(ELOOP);
        char text[PATH_MAX];
        const ssize_t n = ::readlinkat(link.fd(), "", text, sizeof text);
        if (n < 0) return failed(errno);
        if (static_cast<std::size_t>(n) >= sizeof text) return failed(ENAMETOOLONG);
        std::string_view target(text, static_cast<std::size_t>(n));
        if (target.starts_with('/')) {
            // Only a name of `dir` itself, taken from its top.
            if (dir_real.empty() || !target.starts_with(dir_real) ||
                (target.size() > dir_real.size() && target[dir_real.size()] != '/' && !dir_real.ends_with('/')))
                return failed(EXDEV);
            target.remove_prefix(dir_real.size());
            folders.clear();
            real.clear();
        }
        const std::size_t before = pending.size();
        push_names(pending, target, true);
        // A link to the folder it is in, or above, as the last name: no entry of a folder.
        if (pending.size() == before && last) return failed(ENOENT);
    }
    // Nothing but the folder reached itself.
    out.entry = base::FileHandle(::openat(top(), ".", flags | O_CLOEXEC));
    if (out.entry.fd() < 0) return failed(errno);
    return out;
}

}  // namespace nuvrel::platform
