#include "history/stage_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/expected.hpp"
#include "history/blob_pack.hpp"
#include "history/commit.hpp"
#include "history/git_raii.hpp"
#include "history/loose_object.hpp"
#include "platform/cpus.hpp"
#include "platform/tree_watcher.hpp"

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

// What each thread of a spread pass keeps for itself.
struct SpreadWorker {
    BlobDeflater deflater;
    std::string bytes;
};

constexpr std::size_t kSpreadChunk = 64;

// Runs `work(from, to, worker)` over [0, n) in chunks of kSpreadChunk, on a few threads when n
// is large: the system calls of many small files take most of their time, and they run side
// by side.
template <class Work>
void spread(std::size_t n, Work&& work) {
    const std::size_t hw = platform::usable_cpus();
    const std::size_t threads = n < 2000 ? 1 : std::min<std::size_t>(8, hw);
    std::atomic<std::size_t> next{0};
    const auto run = [&] {
        SpreadWorker worker;
        for (std::size_t start; (start = next.fetch_add(kSpreadChunk)) < n;)
            work(start, std::min(n, start + kSpreadChunk), worker);
    };
    std::vector<std::thread> pool;
    try {
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
    } catch (const std::system_error&) {
        // Fewer helpers only means a slower pass.
    }
    run();
    for (auto& t : pool) t.join();
}

// Being set up during a full walk: every folder the walk reads is watched before it is read,
// so whatever changes after its listing is reported.
struct WatchBuild {
    platform::TreeWatcher* watcher;
    std::string workdir;  // with its trailing '/'
    dev_t root_dev;
    std::unordered_map<int, std::string>* folders;
    bool complete = true;  // every folder read is watched, all on the work tree's file system
};

struct Scan {
    git_repository* repo;
    git_index* index;
    int root_fd;
    std::int64_t index_mtime = 0;  // seconds; entries this new or newer may hide a change
    // Folders kept open for the metadata pass, so each file is looked up by its name alone.
    std::vector<int> dir_fds;
    WatchBuild* build = nullptr;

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
            if (build != nullptr && build->complete) {
                auto wd = build->watcher->watch(build->workdir + dir_rel);
                if (wd)
                    (*build->folders)[*wd] = dir_rel;
                else
                    build->complete = false;
            }
            const int fd = dir_rel.empty()
                               ? ::dup(root_fd)
                               : ::openat(root_fd, dir_rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            if (build != nullptr && build->complete) {
                struct stat dst {};
                if (::fstat(fd, &dst) != 0 || dst.st_dev != build->root_dev) build->complete = false;
            }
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
        const std::size_t hw = platform::usable_cpus();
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

// Whether the full walk would reach the file at `rel`: no folder on its way is private, a
// repository of its own, or ignored (each unless something under it is tracked).
bool reachable(const Scan& scan, const std::string& rel) {
    for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
        const std::string folder = rel.substr(0, slash + 1);
        if (folder.find('/') == slash && is_private_dir(rel.substr(0, slash))) return false;
        const bool tracked = scan.tracked_under(folder);
        if (!tracked && scan.ignored(folder)) return false;
        struct stat st {};
        if (!tracked && ::fstatat(scan.root_fd, (folder + ".git").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    }
    return true;
}

// Which of the paths the ignore rules leave out, as Scan::ignored says path by path. The
// library's look at one path reads the stamps of every ignore file on its way; many new files
// are looked at on a few threads instead, each through a repository of its own opened on the
// same work tree, as the library shares none between threads. A helper that cannot open one
// leaves its share to the others.
std::vector<char> ignored_paths(const Scan& scan, const std::vector<const std::string*>& paths) {
    std::vector<char> out(paths.size(), 0);
    const std::size_t hw = platform::usable_cpus();
    const std::size_t threads = paths.size() < 2000 ? 1 : std::min<std::size_t>(4, hw);
    if (threads <= 1) {
        for (std::size_t i = 0; i < paths.size(); ++i) out[i] = scan.ignored(*paths[i]);
        return out;
    }
    std::atomic<std::size_t> next{0};
    const auto work = [&](git_repository* repo) {
        constexpr std::size_t kChunk = 128;
        for (std::size_t start; (start = next.fetch_add(kChunk)) < paths.size();)
            for (std::size_t i = start; i < std::min(paths.size(), start + kChunk); ++i) {
                int ig = 0;
                out[i] = git_ignore_path_is_ignored(&ig, repo, paths[i]->c_str()) == 0 && ig != 0;
            }
    };
    const char* workdir = git_repository_workdir(scan.repo);
    std::vector<std::thread> pool;
    try {
        for (std::size_t t = 1; t < threads; ++t)
            pool.emplace_back([&] {
                git_repository* own = nullptr;
                if (git_repository_open_ext(&own, workdir, GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return;
                work(own);
                git_repository_free(own);
            });
    } catch (const std::system_error&) {
        // Fewer helpers only means a slower look.
    }
    work(scan.repo);
    for (auto& t : pool) t.join();
    return out;
}

// Whether a path is one the library takes into the index as it is, whatever its checks of
// names for other file systems: ASCII letters, digits and a few signs, no part beginning with
// a dot or ending in a dot or blank, no "~" (short names) or ":" (streams).
bool plain_path(std::string_view path) {
    if (path.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part.front() == '.' || part.back() == '.' || part.back() == ' ') return false;
        for (char c : part) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '+' || c == ',' || c == '=' || c == '@' || c == ' ' ||
                            c == '(' || c == ')';
            if (!ok) return false;
        }
        if (end == path.size()) return true;
        start = end + 1;
    }
}

bool absent(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Adding the paths a staging found changed straight from their bytes, as git_index_add_bypath
// would add them, without its look for attributes and filters on every path: taken only where
// nothing could filter a file on its way in. That is no attribute file at all (the work tree's
// are looked for in each folder staged, on disk and in the index), no end-of-line conversion
// and no filter configured, and an index that takes names and modes as they are.
class PlainAdds {
public:
    // `loose` writes the blobs of the files added one by one; a staging without one has its own.
    PlainAdds(git_repository* repo, git_index* index, int root_fd, StageAdds mode, LooseObjects* loose)
        : repo_(repo), index_(index), root_fd_(root_fd), loose_(loose) {
        possible_ = mode == StageAdds::own && git_index_caps(index) == 0 && no_rules_outside(repo);
        nsec_ = (git_libgit2_features() & GIT_FEATURE_NSEC) != 0;
    }

    // Reads the files about to be added, when there are many of them, and writes their
    // contents into the repository as one pack, so each add finds its blob already stored.
    void prepare(const std::vector<std::string>& paths) {
        if (!possible_ || paths.size() < BlobPack::kWorthFrom) return;
        std::vector<std::size_t> plain;
        plain.reserve(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (plain_path(paths[i]) && folders_clear(paths[i])) plain.push_back(i);
        if (plain.size() < BlobPack::kWorthFrom) return;
        read_.resize(paths.size());
        // Each chunk's entries go into a buffer of its own, so the threads share nothing.
        std::vector<std::string> entries((plain.size() + kSpreadChunk - 1) / kSpreadChunk);
        std::atomic<std::size_t> held{0};
        spread(plain.size(), [&](std::size_t from, std::size_t to, SpreadWorker& worker) {
            std::string& out = entries[from / kSpreadChunk];
            for (std::size_t k = from; k < to; ++k) {
                Read& r = read_[plain[k]];
                const std::size_t room = kPrepareBudget - std::min(kPrepareBudget, held.load());
                const Got got = read_file(paths[plain[k]], r.st, worker.bytes, std::min(room, kMaxPreparedFile));
                // A file beyond what may be held, or whose blob could not be made, is read again when added.
                if (got == Got::failed) r.state = Read::failed;
                if (got != Got::bytes || !worker.deflater.make(worker.bytes, out, r.blob)) continue;
                held += r.blob.length;
                r.state = Read::ready;
            }
        });
        BlobPack pack;
        std::size_t total = 0;
        for (const auto& e : entries) total += e.size();
        pack.reserve(total);
        for (std::size_t k = 0; k < plain.size(); ++k)
            if (const Read& r = read_[plain[k]]; r.state == Read::ready) pack.add(r.blob, entries[k / kSpreadChunk]);
        if (pack.count() < BlobPack::kWorthFrom || !pack.write(repo_)) {
            // The blobs go in one by one, each file read again when added.
            for (const std::size_t i : plain)
                if (read_[i].state == Read::ready) read_[i].state = Read::later;
        }
    }

    // False when the path must go the library's way. `at` is the path's place in what prepare took.
    bool add(std::size_t at, const std::string& path) {
        if (!possible_ || !plain_path(path) || !folders_clear(path)) return false;
        if (at < read_.size() && read_[at].state != Read::later) {
            const Read& r = read_[at];
            if (r.state != Read::ready) return false;
            // The blob is in the pack: the entry goes in as the library's add from the bytes makes it.
            git_index_entry e = entry_of(r.st, path);
            e.id = r.blob.id;
            return git_index_add(index_, &e) == 0;
        }
        struct stat st {};
        if (read_file(path, st, bytes_, kMaxPlainBytes) != Got::bytes) return false;
        git_index_entry e = entry_of(st, path);
        const auto id = write_blob();
        if (!id) return git_index_add_from_buffer(index_, &e, bytes_.data(), bytes_.size()) == 0;
        // As the library's add from the bytes makes the entry.
        e.id = *id;
        return git_index_add(index_, &e) == 0;
    }

private:
    static constexpr off_t kMaxPlainBytes = 64 << 20;

    std::optional<git_oid> write_blob() {
        if (odb_ == nullptr) {
            git_odb* raw = nullptr;
            if (git_repository_odb(&raw, repo_) != 0) return std::nullopt;
            odb_.reset(raw);
        }
        if (loose_ == nullptr) loose_ = &own_loose_.emplace();
        return loose_->write(repo_, odb_.get(), GIT_OBJECT_BLOB, bytes_);
    }
    // What prepare holds in memory at most; the files beyond it are read when added.
    static constexpr std::size_t kPrepareBudget = 256u << 20;

    // Files above this size are read when added, and their blobs stored loose.
    static constexpr std::size_t kMaxPreparedFile = 8u << 20;

    struct Read {
        enum State : std::uint8_t { later, ready, failed };
        State state = later;  // ready: its blob is in the pack
        struct stat st {};
        PackableBlob blob;
    };

    // The file's bytes and metadata, as the library would take them; `failed` when it must go the
    // library's way. A file of more than `limit` bytes is not read.
    enum class Got { bytes, failed, too_large };
    Got read_file(const std::string& path, struct stat& st, std::string& out, std::size_t limit) const {
        out.clear();
        Fd fd(::openat(root_fd_, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd.get() < 0) return Got::failed;
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxPlainBytes) return Got::failed;
        const auto size = static_cast<std::size_t>(st.st_size);
        if (size > limit) return Got::too_large;
        // One byte more than the size: a file that grew since its stat goes the library's way.
        out.resize(size + 1);
        std::size_t got = 0;
        while (got < out.size()) {
            const std::size_t want = out.size() - got;
            const ssize_t n = ::read(fd.get(), out.data() + got, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Got::failed;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
            // A regular file reads short only at its end: asking again would only answer nothing.
            if (static_cast<std::size_t>(n) < want && got == size) break;
        }
        if (got != size) return Got::failed;
        out.resize(size);
        return Got::bytes;
    }

    // The entry git_index_entry__init_from_stat makes of the file.
    git_index_entry entry_of(const struct stat& st, const std::string& path) const {
        git_index_entry e{};
        e.ctime.seconds = static_cast<std::int32_t>(st.st_ctim.tv_sec);
        e.mtime.seconds = static_cast<std::int32_t>(st.st_mtim.tv_sec);
        if (nsec_) {
            e.ctime.nanoseconds = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
            e.mtime.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
        }
        e.dev = static_cast<std::uint32_t>(st.st_rdev);
        e.ino = static_cast<std::uint32_t>(st.st_ino);
        e.mode = (st.st_mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
        e.uid = st.st_uid;
        e.gid = st.st_gid;
        e.file_size = static_cast<std::uint32_t>(st.st_size);
        e.path = path.c_str();
        return e;
    }

    // Attribute files outside the work tree, and configuration that converts or filters.
    static bool no_rules_outside(git_repository* repo) {
        const std::string git_dir = git_repository_path(repo);
        if (!absent(git_dir + "info/attributes") || !absent("/etc/gitattributes")) return false;
        if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0')
            if (!absent(std::string(x) + "/git/attributes")) return false;
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
            if (!absent(std::string(home) + "/.config/git/attributes")) return false;
        git_config* raw = nullptr;
        if (git_repository_config_snapshot(&raw, repo) != 0) return false;
        struct Free {
            git_config* c;
            ~Free() { git_config_free(c); }
        } free_config{raw};
        git_buf buf = GIT_BUF_INIT;
        const int rc = git_config_get_path(&buf, raw, "core.attributesfile");
        const bool attributes_file = rc == 0 && buf.ptr != nullptr && !absent(buf.ptr);
        git_buf_dispose(&buf);
        if (attributes_file || (rc != 0 && rc != GIT_ENOTFOUND)) return false;
        int autocrlf = 0;
        const int crlf = git_config_get_bool(&autocrlf, raw, "core.autocrlf");
        if ((crlf == 0 && autocrlf != 0) || (crlf != 0 && crlf != GIT_ENOTFOUND)) return false;
        // A plain walk: the library's pattern iterator leaks its match data (the leak checker shows it).
        git_config_iterator* it = nullptr;
        if (git_config_iterator_new(&it, raw) != 0) return false;
        git_config_entry* entry = nullptr;
        bool filters = false;
        int next = 0;
        while (!filters && (next = git_config_next(&entry, it)) == 0)
            filters = std::string_view(entry->name).starts_with("filter.");
        git_config_iterator_free(it);
        if (!filters && next != GIT_ITEROVER) return false;
        return !filters;
    }

    // No .gitattributes in any folder on the path's way, neither on disk nor in the index.
    bool folders_clear(std::string_view path) {
        // "", then "a/", "a/b/" and so on.
        for (std::size_t from = 0;;) {
            auto [it, fresh] = clear_.try_emplace(std::string(path.substr(0, from)), false);
            if (fresh) {
                const std::string name = it->first + ".gitattributes";
                struct stat st {};
                it->second = ::fstatat(root_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
                             git_index_get_bypath(index_, name.c_str(), 0) == nullptr;
            }
            if (!it->second) return false;
            const std::size_t at = path.find('/', from);
            if (at == std::string_view::npos) return true;
            from = at + 1;
        }
    }

    git_repository* repo_;
    git_index* index_;
    int root_fd_;
    LooseObjects* loose_ = nullptr;
    std::optional<LooseObjects> own_loose_;
    Odb odb_;
    bool possible_ = false;
    bool nsec_ = false;
    std::unordered_map<std::string, bool> clear_;
    std::string bytes_;
    std::vector<Read> read_;  // by the paths' places in prepare; empty when it took none
};

// Hands the paths found changed to the index.
std::expected<void, GitError> apply_changes(git_repository* repo, int root_fd, git_index* index,
                                            std::vector<std::string>& changed, StagedPaths& staged, StageAdds adds,
                                            LooseObjects* loose) {
    // The entry count the lists account for, to notice entries the library removed on its own.
    std::size_t expected = git_index_entrycount(index);
    for (const auto& path : staged.removed) {
        if (git_index_get_bypath(index, path.c_str(), 0) != nullptr) --expected;
        if (git_index_remove_bypath(index, path.c_str()) != 0) return std::unexpected(last_git_error());
    }
    std::optional<PlainAdds> plain;
    if (!changed.empty()) {
        plain.emplace(repo, index, root_fd, adds, loose);
        plain->prepare(changed);
    }
    for (std::size_t at = 0; at < changed.size(); ++at) {
        auto& path = changed[at];
        const bool is_new = git_index_get_bypath(index, path.c_str(), 0) == nullptr;
        if (plain->add(at, path) || git_index_add_bypath(index, path.c_str()) == 0) {
            if (is_new) ++expected;
            staged.added.push_back(std::move(path));
            continue;
        }
        // Gone since the walk: that is a deletion, not a failure.
        struct stat st {};
        if (::fstatat(root_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            if (git_index_remove_bypath(index, path.c_str()) != 0) return std::unexpected(last_git_error());
            staged.full = true;  // the lists no longer tell the whole story
            continue;
        }
        return std::unexpected(last_git_error());
    }
    if (git_index_entrycount(index) != expected) staged.others_removed = true;
    return {};
}

// Identity of a file that decides what is ignored or how content is filtered.
struct SourceSig {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    friend bool operator==(const SourceSig&, const SourceSig&) = default;
};

SourceSig source_sig(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return SourceSig{true,
                     st.st_dev,
                     st.st_ino,
                     st.st_size,
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// The files outside the work tree that can change what is ignored or how a file is staged.
std::vector<std::string> rule_sources(git_repository* repo) {
    const std::string git_dir = git_repository_path(repo);
    std::vector<std::string> out = {git_dir + "config", git_dir + "info/exclude", git_dir + "info/attributes",
                                    "/etc/gitconfig"};
    std::string xdg;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
        xdg = std::string(x) + "/git/";
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        xdg = std::string(home) + "/.config/git/";
    }
    if (!xdg.empty())
        for (const char* f : {"config", "ignore", "attributes"}) out.push_back(xdg + f);
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        out.push_back(std::string(home) + "/.gitconfig");
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) == 0) {
        for (const char* key : {"core.excludesfile", "core.attributesfile"}) {
            git_buf buf = GIT_BUF_INIT;
            if (git_config_get_path(&buf, raw, key) == 0 && buf.ptr != nullptr) out.emplace_back(buf.ptr);
            git_buf_dispose(&buf);
        }
        git_config_free(raw);
    }
    return out;
}

std::vector<SourceSig> rule_sigs(const std::vector<std::string>& paths) {
    std::vector<SourceSig> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(source_sig(p));
    return out;
}

// Names whose change alters how other paths are treated: only a full walk follows them.
bool is_rule_name(std::string_view name) {
    return name == ".git" || name == ".gitignore" || name == ".gitattributes" || name == ".gitmodules";
}

}  // namespace

struct TreeWatch::Impl {
    std::optional<platform::TreeWatcher> watcher;
    std::unordered_map<int, std::string> folders;  // watch id to folder path ("" or ending in '/')
    std::vector<std::string> linked;               // files with other links, possibly written through them
    std::vector<std::string> sources;
    std::vector<SourceSig> source_sigs;
    std::chrono::steady_clock::time_point walked_at{};
    Staging last = Staging::none;
    LooseObjects loose;  // kept between commits: its compressor is costly to make

    void stop() {
        watcher.reset();
        folders.clear();
        linked.clear();
        sources.clear();
        source_sigs.clear();
    }
};

TreeWatch::TreeWatch() : impl_(std::make_unique<Impl>()) {}
TreeWatch::~TreeWatch() = default;

void TreeWatch::reset() {
    impl_->stop();
}

TreeWatch::Staging TreeWatch::last_staging() const {
    return impl_->last;
}

namespace {

// The paths reported changed since the last walk, when every report can be trusted to be all
// there is; none otherwise (the caller then walks the whole tree).
std::optional<std::vector<std::string>> watched_paths(TreeWatch::Impl& w, std::chrono::steady_clock::time_point now) {
    if (!w.watcher) return std::nullopt;
    if (now < w.walked_at || now - w.walked_at >= kFullWalkEvery) return std::nullopt;
    if (rule_sigs(w.sources) != w.source_sigs) return std::nullopt;
    auto events = w.watcher->drain();
    if (!events) return std::nullopt;
    std::vector<std::string> paths = w.linked;
    paths.reserve(paths.size() + events->size());
    for (const auto& e : *events) {
        // Folders made, removed, moved or changed, and lost events, change what the walk sees.
        if (e.overflow || e.on_self || e.is_folder || e.name.empty() || is_rule_name(e.name)) return std::nullopt;
        auto it = w.folders.find(e.folder);
        if (it == w.folders.end()) return std::nullopt;
        paths.push_back(it->second + e.name);
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// Stages the given paths exactly as the full walk would treat each of them.
std::expected<StagedPaths, GitError> stage_paths(Scan& scan, TreeWatch::Impl& w, const std::vector<std::string>& paths,
                                                 StageAdds adds) {
    StagedPaths staged;
    std::vector<std::string> changed;
    for (const auto& rel : paths) {
        struct stat st {};
        const bool present = reachable(scan, rel) &&
                             ::fstatat(scan.root_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
        if (present && S_ISREG(st.st_mode) && st.st_nlink > 1 &&
            std::find(w.linked.begin(), w.linked.end(), rel) == w.linked.end())
            w.linked.push_back(rel);
        std::size_t pos = 0;
        if (git_index_find(&pos, scan.index, rel.c_str()) == 0) {
            const git_index_entry* e = git_index_get_byindex(scan.index, pos);
            if (e == nullptr || e->mode == GIT_FILEMODE_COMMIT) continue;
            if (!present)
                staged.removed.push_back(rel);
            else if (!scan.stat_clean(e, st))
                changed.push_back(rel);
        } else if (present && !scan.ignored(rel)) {
            changed.push_back(rel);
        }
    }
    NUVREL_CHECK(apply_changes(scan.repo, scan.root_fd, scan.index, changed, staged, adds, &w.loose));
    return staged;
}

}  // namespace

std::expected<StagedPaths, GitError> stage_changes(git_repository* repo, git_index* index, TreeWatch* watch,
                                                   std::chrono::steady_clock::time_point now, StageAdds adds) {
    TreeWatch::Impl* w = watch ? watch->impl_.get() : nullptr;
    StagedPaths staged;
    const char* wd = git_repository_workdir(repo);
    // A live watch stands for the index its last walk left, which had no conflicts and gained
    // none since (staging a path takes its conflicts out): no look at every entry for them.
    const bool watched_index = w != nullptr && w->watcher.has_value();
    // Bare repositories and unresolved conflicts go the library's own way.
    if (wd == nullptr || (!watched_index && git_index_has_conflicts(index))) {
        if (w) {
            w->stop();
            w->last = TreeWatch::Staging::full_walk;
        }
        NUVREL_CHECK(stage_all(repo, index));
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

    if (w) {
        if (auto paths = watched_paths(*w, now)) {
            auto r = stage_paths(scan, *w, *paths, adds);
            if (!r) w->stop();
            w->last = TreeWatch::Staging::watched;
            return r;
        }
        // A fresh watch, set up during the walk; what happened before it is what the walk sees.
        w->stop();
        w->last = TreeWatch::Staging::full_walk;
    }
    std::optional<WatchBuild> build;
    if (w && (git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) == 0 &&
        platform::TreeWatcher::reports_all_changes(wd)) {
        struct stat rst {};
        auto watcher = platform::TreeWatcher::create();
        if (watcher && ::fstat(root.get(), &rst) == 0) {
            w->watcher.emplace(std::move(*watcher));
            w->sources = rule_sources(repo);
            w->source_sigs = rule_sigs(w->sources);
            w->walked_at = now;
            std::string workdir = wd;
            if (workdir.back() != '/') workdir += '/';
            build.emplace(WatchBuild{&*w->watcher, std::move(workdir), rst.st_dev, &w->folders, true});
            scan.build = &*build;
        }
    }

    std::vector<FileItem> files;
    files.reserve(git_index_entrycount(index) + 64);
    scan.collect(files);
    scan.stat_all(files);
    if (build) {
        if (!build->complete) {
            w->stop();
        } else {
            for (const auto& f : files)
                if (f.present && S_ISREG(f.st.st_mode) && f.st.st_nlink > 1) w->linked.push_back(f.rel);
        }
    }

    // Both lists in path order, walked side by side: one pass instead of a look-up per file.
    std::erase_if(files, [](const FileItem& f) { return !f.present; });
    std::sort(files.begin(), files.end(), [](const FileItem& a, const FileItem& b) { return a.rel < b.rel; });
    // The files to stage in path order; the new ones among them only if not ignored.
    std::vector<FileItem*> candidates;
    std::vector<char> is_new;
    std::vector<const std::string*> new_paths;
    std::vector<std::string>& removed = staged.removed;
    const std::size_t n = git_index_entrycount(index);
    std::size_t i = 0;
    for (auto& f : files) {
        const git_index_entry* e = nullptr;
        for (; i < n; ++i) {
            e = git_index_get_byindex(index, i);
            if (e == nullptr || e->path == nullptr) continue;
            const int cmp = std::strcmp(e->path, f.rel.c_str());
            if (cmp >= 0) {
                if (cmp > 0) e = nullptr;
                break;
            }
            if (e->mode != GIT_FILEMODE_COMMIT) removed.emplace_back(e->path);
        }
        if (i >= n) e = nullptr;
        if (e != nullptr) {
            ++i;
            if (e->mode == GIT_FILEMODE_COMMIT) continue;
            if (!scan.stat_clean(e, f.st)) {
                candidates.push_back(&f);
                is_new.push_back(0);
            }
        } else {
            candidates.push_back(&f);
            is_new.push_back(1);
            new_paths.push_back(&f.rel);
        }
    }
    for (; i < n; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        if (e == nullptr || e->path == nullptr || e->mode == GIT_FILEMODE_COMMIT) continue;
        removed.emplace_back(e->path);
    }
    const std::vector<char> ignored = ignored_paths(scan, new_paths);
    std::vector<std::string> changed;
    changed.reserve(candidates.size());
    for (std::size_t c = 0, k = 0; c < candidates.size(); ++c) {
        if (is_new[c] != 0 && ignored[k++] != 0) continue;
        changed.push_back(std::move(candidates[c]->rel));
    }
    NUVREL_CHECK(apply_changes(repo, root.get(), index, changed, staged, adds, w ? &w->loose : nullptr));
    return staged;
}

}  // namespace nuvrel::history
