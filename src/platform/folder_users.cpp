/*
 * Answers two questions from /proc: which other process works in or holds open something under
 * given folders, and when the system booted. The search resolves both folders once, then walks the
 * numeric entries of /proc and compares link targets with them as plain text, since the kernel
 * shows those links already resolved. It ends at the first match. A process whose links cannot be
 * read counts as no match.
 */
#include "platform/folder_users.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace nuvrel::platform {

namespace {

namespace fs = std::filesystem;

std::string resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
    // Falls back to the path as given when resolving fails. Trailing slashes go because within()
    // expects the separator after the folder; a lone "/" stays.
    std::string s = (ec ? p : r).string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// A bare prefix is not enough: for folder "/srv/a", "/srv/a/x" matches, but "/srv/ab" has 'b'
// where the separator must be. The root already ends in its separator.
bool within(std::string_view path, std::string_view folder) {
    if (!path.starts_with(folder)) return false;
    return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

// The target of a link under /proc; empty when it cannot be read.
std::string link_at(int dir, const char* name) {
    char buf[4096];
    const ssize_t n = ::readlinkat(dir, name, buf, sizeof buf);
    // readlinkat cuts a long target silently and adds no terminator, so a full buffer counts as
    // unreadable.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

struct Dir {
    DIR* d = nullptr;
    explicit Dir(DIR* p) : d(p) {}
    ~Dir() {
        if (d) ::closedir(d);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
};

bool holds_file_under(int proc_dir, std::string_view folder) {
    const int fd_dir = ::openat(proc_dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) return false;
    Dir fds{::fdopendir(fd_dir)};
    // On success the stream owns fd_dir and closes it; only after a failure is it still ours to
    // close.
    if (!fds.d) {
        ::close(fd_dir);
        return false;
    }
    while (const dirent* e = ::readdir(fds.d)) {
        if (e->d_name[0] == '.') continue;
        if (within(link_at(fd_dir, e->d_name), folder)) return true;
    }
    return false;
}

std::string command_name(int proc_dir) {
    const int fd = ::openat(proc_dir, "comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return {};
    std::string s(buf, static_cast<std::size_t>(n));
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace

std::optional<FolderUser> find_process_using(const fs::path& cwd_within, const fs::path& files_within) {
    const std::string work = resolved(cwd_within);
    const std::string files = resolved(files_within);
    Dir proc{::opendir("/proc")};
    if (!proc.d) return std::nullopt;
    const pid_t self = ::getpid();
    while (const dirent* e = ::readdir(proc.d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Keeps whole positive numbers only: "self" has no digits and "12ab" leaves a rest.
        if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
        const int dir = ::openat(::dirfd(proc.d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) continue;  // ended meanwhile
        const bool using_it = within(link_at(dir, "cwd"), work) || holds_file_under(dir, files);
        std::optional<FolderUser> found;
        if (using_it) found = FolderUser{static_cast<pid_t>(pid), command_name(dir)};
        ::close(dir);
        if (found) return found;
    }
    return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> boot_time() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            long long seconds = 0;
            if (!(in >> seconds) || seconds <= 0) return std::nullopt;
            return std::chrono::system_clock::time_point{std::chrono::seconds{seconds}};
        }
        // Drops the rest of the line, so that the next word read is again a line's first.
        in.ignore(1 << 20, '\n');
    }
    return std::nullopt;
}

}  // namespace nuvrel::platform
