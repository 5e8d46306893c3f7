#include "history/stage_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "history/commit.hpp"
#include "history/git_raii.hpp"

namespace nuvrel::history {
namespace {

using namespace detail;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool is_private_dir(std::string_view rel) {
    for (auto p : kPrivatePrefixes)
        if (rel.size() + 1 == p.size() && p.starts_with(rel)) return true;
    return false;
}

bool same_time(const git_index_time& t, const struct timespec& ts) {
    if (t.seconds != static_cast<std::int32_t>(ts.tv_sec)) return false;
    // An index written without nanoseconds compares by seconds; the racy rule covers the rest.
    return t.nanoseconds == 0 || t.nanoseconds == static_cast<std::uint32_t>(ts.tv_nsec);
}

struct FileItem {
    std::string rel;
    std::uint32_t dir = 0;      // index into Scan::dir_fds, or kNoDir
    std::uint32_t name_at = 0;  // where the name begins in rel
    struct stat st {};
    bool present = false;
};

constexpr std::uint32_t kNoDir = ~0u;
constexpr std::size_t kMaxOpenDirs = 512;

struct Scan {
    git_repository* repo;
    git_index* index;
    int root_fd;
    std::int64_t index_mtime = 0;  // seconds; entries this new or newer may hide a change
    // Folders kept open for the metadata pass, so each file is looked up by its name alone.
    std::vector<int> dir_fds;

    ~Scan() {
        for (int fd : dir_fds) ::close(fd);
    }

    bool ignored(const std::string& rel) const {
        int ig = 0;
        if (git_ignore_path_is_ignored(&ig, repo, rel.c_str()) != 0) return false;
        return ig != 0;
    }

    bool tracked_under(const std::string& dir_rel) const {
        std::size_t pos = 0;
        return git_index_find_prefix(&pos, index, dir_rel.c_str()) == 0;
    }

    bool stat_clean(const git_index_entry* e, const struct stat& st) const {
        const bool link = S_ISLNK(st.st_mode);
        if (link != (e->mode == GIT_FILEMODE_LINK)) return false;
        if (!link && ((st.st_mode & S_IXUSR) != 0) != (e->mode == GIT_FILEMODE_BLOB_EXECUTABLE)) return false;
        if (e->file_size != static_cast<std::uint32_t>(st.st_size)) return false;
        if (e->ino != static_cast<std::uint32_t>(st.st_ino)) return false;
        if (!same_time(e->mtime, st.st_mtim) || !same_time(e->ctime, st.st_ctim)) return false;
        return e->mtime.seconds < index_mtime;
    }

    // Lists the folders (serially: they need the index and the ignore rules) and collects the
    // candidate files without their metadata.
    void collect(std::vector<FileItem>& files) {
        std::vector<std::string> dirs{""};
        while (!dirs.empty()) {
            const std::string dir_rel = std::move(dirs.back());
            dirs.pop_back();
            const int fd = dir_rel.empty()
                               ? ::dup(root_fd)
                               : ::openat(root_fd, dir_rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            std::uint32_t dir_slot = kNoDir;
            if (dir_fds.size() < kMaxOpenDirs) {
                const int keep = ::dup(fd);
                if (keep >= 0) {
                    dir_slot = static_cast<std::uint32_t>(dir_fds.size());
                    dir_fds.push_back(keep);
                }
            }
            DIR* d = ::fdopendir(fd);
            if (d == nullptr) {
                ::close(fd);
                continue;
            }
            struct Entry {
                std::string name;
                unsigned char type;
            };
            std::vector<Entry> entries;
            bool has_dot_git = false;
            while (dirent* ent = ::readdir(d)) {
                const char* name = ent->d_name;
                if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
                if (std::strcmp(name, ".git") == 0) {
                    has_dot_git = true;
                    continue;
                }
                unsigned char type = ent->d_type;
                if (type == DT_UNKNOWN) {
                    struct stat st {};
                    if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    type = S_ISDIR(st.st_mode)   ? DT_DIR
                           : S_ISREG(st.st_mode) ? DT_REG
                           : S_ISLNK(st.st_mode) ? DT_LNK
                                                 : DT_FIFO;
                }
                entries.push_back({name, type});
            }
            ::closedir(d);
            // A folder with a repository of its own is not part of this one, unless already tracked.
            if (!dir_rel.empty() && has_dot_git && !tracked_under(dir_rel)) continue;
            for (auto& e : entries) {
                std::string rel = dir_rel + e.name;
                if (e.type == DT_DIR) {
                    if (dir_rel.empty() && is_private_dir(rel)) continue;
                    rel += '/';
                    if (!tracked_under(rel) && ignored(rel)) continue;
                    dirs.push_back(std::move(rel));
                } else if (e.type == DT_REG || e.type == DT_LNK) {
                    files.push_back(
                        FileItem{std::move(rel), dir_slot, static_cast<std::uint32_t>(dir_rel.size()), {}, false});
                }
            }
        }
    }

    // The metadata of every file; spread over a few threads in a large vault.
    void stat_all(std::vector<FileItem>& files) const {
        const auto one = [&](FileItem& f) {
            const int at = f.dir == kNoDir ? root_fd : dir_fds[f.dir];
            const char* name = f.dir == kNoDir ? f.rel.c_str() : f.rel.c_str() + f.name_at;
            f.present = ::fstatat(at, name, &f.st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        (S_ISREG(f.st.st_mode) || S_ISLNK(f.st.st_mode));
        };
        const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t threads = files.size() < 2000 ? 1 : std::min<std::size_t>(8, hw);
        if (threads <= 1) {
            for (auto& f : files) one(f);
            return;
        }
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            constexpr std::size_t kChunk = 256;
            for (std::size_t start; (start = next.fetch_add(kChunk)) < files.size();)
                for (std::size_t i = start; i < std::min(files.size(), start + kChunk); ++i) one(files[i]);
        };
        std::vector<std::thread> pool;
        try {
            for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer helpers only means a slower walk.
        }
        work();
        for (auto& t : pool) t.join();
    }
};

}  // namespace

std::expected<StagedPaths, GitError> stage_changes(git_repository* repo, git_index* index) {
    StagedPaths staged;
    const char* wd = git_repository_workdir(repo);
    // Bare repositories and unresolved conflicts go the library's own way.
    if (wd == nullptr || git_index_has_conflicts(index)) {
        if (auto r = stage_all(repo, index); !r) return std::unexpected(r.error());
        char star[] = "*";
        char* specs[] = {star};
        git_strarray paths{specs, 1};
        if (git_index_update_all(index, &paths, nullptr, nullptr) != 0) return std::unexpected(last_git_error());
        staged.full = true;
        return staged;
    }

    Fd root(::open(wd, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0)
        return std::unexpected(GitError::git(std::string("could not open the work tree: ") + std::strerror(errno)));
    Scan scan{repo, index, root.get(), 0, {}};
    {
        struct stat ist {};
        const std::string index_path = std::string(git_repository_path(repo)) + "index";
        if (::stat(index_path.c_str(), &ist) == 0) scan.index_mtime = ist.st_mtim.tv_sec;
    }

    std::vector<FileItem> files;
    scan.collect(files);
    scan.stat_all(files);

    std::vector<char> seen(git_index_entrycount(index), 0);
    std::vector<std::string> changed;
    for (auto& f : files) {
        if (!f.present) continue;
        std::size_t pos = 0;
        if (git_index_find(&pos, index, f.rel.c_str()) == 0) {
            if (pos < seen.size()) seen[pos] = 1;
            const git_index_entry* e = git_index_get_byindex(index, pos);
            if (e == nullptr || e->mode == GIT_FILEMODE_COMMIT) continue;
            if (!scan.stat_clean(e, f.st)) changed.push_back(std::move(f.rel));
        } else if (!scan.ignored(f.rel)) {
            changed.push_back(std::move(f.rel));
        }
    }

    std::vector<std::string>& removed = staged.removed;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i]) continue;
        const git_index_entry* e = git_index_get_byindex(index, i);
        if (e == nullptr || e->path == nullptr || e->mode == GIT_FILEMODE_COMMIT) continue;
        removed.emplace_back(e->path);
    }
    for (const auto& path : removed)
        if (git_index_remove_bypath(index, path.c_str()) != 0) return std::unexpected(last_git_error());
    for (auto& path : changed) {
        if (git_index_add_bypath(index, path.c_str()) == 0) {
            staged.added.push_back(std::move(path));
            continue;
        }
        // Gone since the walk: that is a deletion, not a failure.
        struct stat st {};
        if (::fstatat(root.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            if (git_index_remove_bypath(index, path.c_str()) != 0) return std::unexpected(last_git_error());
            staged.full = true;  // the lists no longer tell the whole story
            continue;
        }
        return std::unexpected(last_git_error());
    }
    return staged;
}

}  // namespace nuvrel::history
