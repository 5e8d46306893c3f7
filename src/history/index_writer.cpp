#include "history/index_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <git2/sys/index.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "history/git_raii.hpp"

namespace nuvrel::history {
namespace {

using namespace detail;

constexpr std::size_t kOidBytes = 20;
constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kEntryFixedBytes = 62;  // stat data, object id and flags, before the path
constexpr std::size_t kSizeField = 36;        // where an entry's file size is
constexpr std::size_t kMaxTreeDepth = 2048;   // deeper than any path the system takes
constexpr std::size_t kHashStep = 32 * 1024;  // bytes between two kept states of the checksum

// A range of an index file's bytes; a length of kToTheEnd runs to the end of the file.
struct Span {
    std::size_t at = 0;
    std::size_t len = 0;
};
constexpr std::size_t kToTheEnd = SIZE_MAX;

// The stamp of the index file that decides which entries may hide a change ("racy" ones).
struct Stamp {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

// One folder of the library's tree cache, as its TREE extension spells it.
struct CacheNode {
    std::string name;
    std::int64_t entry_count = 0;  // -1: invalidated, no object id
    std::array<unsigned char, kOidBytes> oid{};
    std::vector<CacheNode> children;
};

void put32(char* at, std::uint32_t v) {
    at[0] = static_cast<char>(v >> 24);
    at[1] = static_cast<char>(v >> 16);
    at[2] = static_cast<char>(v >> 8);
    at[3] = static_cast<char>(v);
}

std::uint32_t get32(const char* at) {
    const auto* u = reinterpret_cast<const unsigned char*>(at);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

std::uint16_t get16(const char* at) {
    const auto* u = reinterpret_cast<const unsigned char*>(at);
    return static_cast<std::uint16_t>((u[0] << 8) | u[1]);
}

void write_node(std::string& out, const CacheNode& n) {
    out += n.name;
    out += '\0';
    out += std::to_string(n.entry_count);
    out += ' ';
    out += std::to_string(n.children.size());
    out += '\n';
    if (n.entry_count != -1) out.append(reinterpret_cast<const char*>(n.oid.data()), n.oid.size());
    for (const auto& c : n.children) write_node(out, c);
}

std::optional<std::int64_t> read_number(std::string_view& in) {
    std::size_t i = 0;
    const bool negative = i < in.size() && in[i] == '-';
    if (negative) ++i;
    const std::size_t digits_at = i;
    std::int64_t v = 0;
    for (; i < in.size() && in[i] >= '0' && in[i] <= '9'; ++i) {
        if (v > (INT32_MAX - (in[i] - '0')) / 10) return std::nullopt;
        v = v * 10 + (in[i] - '0');
    }
    if (i == digits_at) return std::nullopt;
    in.remove_prefix(i);
    return negative ? -v : v;
}

// Reads one folder and its children; none unless the text is as the library writes it.
bool read_node(std::string_view& in, CacheNode& n, std::size_t depth) {
    if (depth > kMaxTreeDepth) return false;
    const std::size_t nul = in.find('\0');
    if (nul == std::string_view::npos) return false;
    n.name.assign(in.substr(0, nul));
    in.remove_prefix(nul + 1);
    auto count = read_number(in);
    if (!count || in.empty() || in.front() != ' ') return false;
    in.remove_prefix(1);
    auto children = read_number(in);
    if (!children || *children < 0 || in.empty() || in.front() != '\n') return false;
    in.remove_prefix(1);
    n.entry_count = *count;
    if (n.entry_count >= 0) {
        if (in.size() < kOidBytes) return false;
        std::memcpy(n.oid.data(), in.data(), kOidBytes);
        in.remove_prefix(kOidBytes);
    }
    if (static_cast<std::size_t>(*children) > in.size()) return false;
    n.children.resize(static_cast<std::size_t>(*children));
    for (auto& c : n.children)
        if (!read_node(in, c, depth + 1)) return false;
    return true;
}

// The folders of `path` lose their cached trees, as the library's tree cache drops them.
void invalidate(CacheNode& root, std::string_view path) {
    CacheNode* node = &root;
    node->entry_count = -1;
    for (std::size_t slash; (slash = path.find('/')) != std::string_view::npos; path.remove_prefix(slash + 1)) {
        const std::string_view folder = path.substr(0, slash);
        CacheNode* next = nullptr;
        for (auto& c : node->children)
            if (c.name == folder) {
                next = &c;
                break;
            }
        if (next == nullptr) return;
        next->entry_count = -1;
        node = next;
    }
}

bool newer_than(const git_index_entry* e, const Stamp& stamp) {
    const auto s = static_cast<std::int32_t>(stamp.seconds);
    if (s != e->mtime.seconds) return s < e->mtime.seconds;
    return stamp.nanoseconds <= e->mtime.nanoseconds;
}

std::expected<std::string, GitError> read_whole(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(GitError::git(std::strerror(errno)));
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(GitError::git(n < 0 ? std::strerror(errno) : "the index file shrank"));
        got += static_cast<std::size_t>(n);
    }
    return out;
}

// The length of the prefix two byte runs share.
std::size_t common_prefix(const char* a, const char* b, std::size_t n) {
    constexpr std::size_t kBlock = 4096;
    std::size_t i = 0;
    while (i + kBlock <= n && std::memcmp(a + i, b + i, kBlock) == 0) i += kBlock;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// Jobs run in turn on a thread of its own, started at the first. The last close of a replaced
// file frees its pages, milliseconds for the index of a large vault, which the commit need not
// wait for; and a large vault's file is written there after the commit.
class Background {
public:
    Background() = default;
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    // False when no thread could be started: the caller runs the job itself.
    bool post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (!thread_.joinable() && !no_thread_) {
                try {
                    thread_ = std::thread([this] { run(); });
                } catch (const std::system_error&) {
                    no_thread_ = true;  // run by the caller then, only slower
                }
            }
            if (!thread_.joinable()) return false;
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return true;
    }

    void close_later(int fd) {
        if (!post([fd] { ::close(fd); })) ::close(fd);
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), "index-writer");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            std::vector<std::function<void()>> batch;
            batch.swap(jobs_);
            lock.unlock();
            for (auto& job : batch) job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::function<void()>> jobs_;
    bool stop_ = false;
    bool no_thread_ = false;
    std::thread thread_;
};

// From this size on, a write puts in place the file the last one replaced, changed only where
// it differs, instead of a new file: a large index is otherwise written whole for the few
// entries and the tree cache a commit changes, and the next flush anyone makes on the file
// system waits for its new blocks.
constexpr std::size_t kSpareFrom = 256 * 1024;
constexpr std::string_view kSparePrefix = "nuvrel-index-";

// Whether no other open file stands on `fd`'s file (no reader still at the bytes it held when
// it was in place), from a write lease, which the system grants only then. Let go at once; one
// broken meanwhile would signal SIGURG, which nothing here takes, not SIGIO, which ends the process.
bool only_ours(int fd) {
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The spans cut to [0, size), in order, those that touch joined.
std::vector<Span> joined(std::vector<Span> spans, std::size_t size) {
    std::erase_if(spans, [&](const Span& s) { return s.at >= size || s.len == 0; });
    for (auto& s : spans) s.len = std::min(s.len, size - s.at);
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.at < b.at; });
    std::vector<Span> out;
    for (const auto& s : spans) {
        if (!out.empty() && s.at <= out.back().at + out.back().len)
            out.back().len = std::max(out.back().len, s.at + s.len - out.back().at);
        else
            out.push_back(s);
    }
    return out;
}

bool write_at(int fd, const char* bytes, std::size_t len, std::size_t at) {
    for (std::size_t done = 0; done < len;) {
        const ssize_t n = ::pwrite(fd, bytes + done, len - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

struct Form {
    std::uint32_t version = 0;
    bool plain = true;  // no conflicts, no extended entries: a form written here too
    std::optional<CacheNode> tree;
};

// The header, entries and extensions of a file in the form the library writes (versions 2 and
// 3, at most a tree cache, in the library's own spelling).
std::optional<Form> read_form(std::string_view f) {
    if (f.size() < kHeaderBytes + kOidBytes || f.substr(0, 4) != "DIRC") return std::nullopt;
    Form out;
    out.version = get32(f.data() + 4);
    if (out.version < 2 || out.version > 3) return std::nullopt;
    const std::size_t end = f.size() - kOidBytes;
    std::size_t pos = kHeaderBytes;
    for (std::uint32_t i = get32(f.data() + 8); i > 0; --i) {
        if (end - pos < kEntryFixedBytes) return std::nullopt;
        const std::uint16_t flags = get16(f.data() + pos + 60);
        if ((flags & (GIT_INDEX_ENTRY_EXTENDED | GIT_INDEX_ENTRY_STAGEMASK)) != 0) out.plain = false;
        const std::size_t fixed = kEntryFixedBytes + ((flags & GIT_INDEX_ENTRY_EXTENDED) ? 2 : 0);
        if (end - pos < fixed) return std::nullopt;
        std::size_t len = flags & GIT_INDEX_ENTRY_NAMEMASK;
        if (len == GIT_INDEX_ENTRY_NAMEMASK) {
            const std::size_t nul = f.find('\0', pos + fixed);
            if (nul == std::string_view::npos || nul >= end) return std::nullopt;
            len = nul - pos - fixed;
        }
        const std::size_t size = (fixed + len + 8) & ~std::size_t{7};
        if (end - pos < size) return std::nullopt;
        pos += size;
    }
    while (pos < end) {
        if (end - pos < 8) return std::nullopt;
        const std::size_t size = get32(f.data() + pos + 4);
        if (f.substr(pos, 4) != "TREE" || out.tree || size > end - pos - 8) return std::nullopt;
        const std::string_view data = f.substr(pos + 8, size);
        std::string_view rest = data;
        CacheNode root;
        if (!read_node(rest, root, 0) || !rest.empty()) return std::nullopt;
        std::string again;
        write_node(again, root);
        if (again != data) return std::nullopt;
        out.tree = std::move(root);
        pos += 8 + size;
    }
    return out;
}

}  // namespace

std::optional<IndexFileShape> read_index_file_shape(std::string_view file) {
    auto form = read_form(file);
    if (!form) return std::nullopt;
    IndexFileShape out;
    out.version = form->version;
    if (form->tree) {
        out.tree_cache.emplace();
        write_node(*out.tree_cache, *form->tree);
    }
    return out;
}

struct IndexWriter::Impl {
    bool tree_known = false;        // `tree` is the library's tree cache as it is now
    std::optional<CacheNode> tree;  // none: the library has no tree cache
    bool writable = false;          // the file learnt from had the form written here
    std::optional<Stamp> stamp;     // the stamp the library would hold for the file
    bool ours_last = false;         // the file on disk was written here, not by the library

    // What bringing the last bytes made up to date in place needs: where each entry begins in
    // them (and, last, where the entries end), and the paths of the entries then newer than the
    // stamp, the only ones that can be in doubt at a later write while the stamp does not go back.
    struct Made {
        std::vector<std::uint32_t> offsets;
        std::vector<std::string> newer;
        Stamp judged;
        std::size_t len = 0;
    };
    std::optional<Made> made;
    std::vector<std::string> changed;  // paths added or removed since the bytes were made

    // Entries whose change since the stamp the work tree must confirm, as the library decides;
    // those that differ are written with size 0, so that every later look compares contents.
    std::vector<const git_index_entry*> racy_changed(git_repository* repo, git_index* index) const {
        if (!stamp || stamp->seconds == 0 || git_repository_workdir(repo) == nullptr) return {};
        std::vector<char*> paths;
        const std::size_t n = git_index_entrycount(index);
        for (std::size_t i = 0; i < n; ++i) {
            const git_index_entry* e = git_index_get_byindex(index, i);
            if (in_doubt(e)) paths.push_back(const_cast<char*>(e->path));
        }
        return differing(repo, index, paths);
    }

    bool in_doubt(const git_index_entry* e) const {
        if ((e->flags_extended & GIT_INDEX_ENTRY_UPTODATE) != 0 || e->mode == GIT_FILEMODE_COMMIT) return false;
        return newer_than(e, *stamp);
    }

    // Of the entries at `paths`, those the work tree shows changed.
    static std::vector<const git_index_entry*> differing(git_repository* repo, git_index* index,
                                                         std::vector<char*>& paths) {
        std::vector<const git_index_entry*> out;
        if (paths.empty()) return out;
        git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
        opts.flags |= GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_IGNORE_SUBMODULES | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
        opts.pathspec.strings = paths.data();
        opts.pathspec.count = paths.size();
        git_diff* raw = nullptr;
        // As in the library, a work tree that cannot be compared leaves every entry as it is.
        if (git_diff_index_to_workdir(&raw, repo, index, &opts) != 0) return out;
        Diff diff{raw};
        const std::size_t deltas = git_diff_num_deltas(diff.get());
        for (std::size_t i = 0; i < deltas; ++i) {
            const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
            if (const git_index_entry* e = git_index_get_bypath(index, d->old_file.path, 0)) out.push_back(e);
        }
        return out;
    }

    // The file's bytes for the entries as they are, except that `smudged` ones have size 0,
    // without the checksum, into the start of `buf` (grown as needed, never shrunk); answers
    // their length. `clear_uptodate` leaves the entries as the library's writer does (none
    // checked fresh). None when the index holds what only the library writes.
    // `doubtful`, when given, gets the entries in doubt (racy_changed's) with where each begins.
    // `made`, when given, gets what a later write in place needs (only with a stamp to judge by).
    std::optional<std::size_t> body(git_index* index, const std::unordered_set<const git_index_entry*>* smudged,
                                    bool clear_uptodate, std::string& buf,
                                    std::vector<std::pair<const git_index_entry*, std::size_t>>* doubtful = nullptr,
                                    Made* made = nullptr) const {
        const bool look = doubtful != nullptr && stamp && stamp->seconds != 0;
        if (made != nullptr && !look) made = nullptr;
        const std::size_t n = git_index_entrycount(index);
        const auto room = [&](std::size_t need) {
            if (buf.size() < need) buf.resize(std::max(need, buf.size() + buf.size() / 2));
        };
        room(kHeaderBytes + n * (kEntryFixedBytes + 48) + 4096);
        std::memcpy(buf.data(), "DIRC", 4);
        put32(buf.data() + 4, 2);
        put32(buf.data() + 8, static_cast<std::uint32_t>(n));
        std::size_t at = kHeaderBytes;
        for (std::size_t i = 0; i < n; ++i) {
            const git_index_entry* e = git_index_get_byindex(index, i);
            // Extended entries, conflicts: written by the library only.
            if ((e->flags & (GIT_INDEX_ENTRY_EXTENDED | GIT_INDEX_ENTRY_STAGEMASK)) != 0 ||
                (e->flags_extended & GIT_INDEX_ENTRY_EXTENDED_FLAGS) != 0)
                return std::nullopt;
            const std::size_t len = std::strlen(e->path);
            const std::size_t size = entry_size(len);
            room(at + size);
            put_entry(buf.data() + at, e, len, smudged != nullptr && smudged->contains(e));
            if (look && in_doubt(e)) doubtful->emplace_back(e, at);
            if (made != nullptr) {
                made->offsets.push_back(static_cast<std::uint32_t>(at));
                if (e->mode != GIT_FILEMODE_COMMIT && newer_than(e, *stamp)) made->newer.emplace_back(e->path);
            }
            at += size;
            // The writer's own view of an entry; the library clears the flag the same way.
            if (clear_uptodate) const_cast<git_index_entry*>(e)->flags_extended &= ~GIT_INDEX_ENTRY_UPTODATE;
        }
        if (made != nullptr) {
            made->offsets.push_back(static_cast<std::uint32_t>(at));
            made->judged = *stamp;
        }
        if (tree) {
            std::string ext;
            write_node(ext, *tree);
            room(at + 8 + ext.size());
            std::memcpy(buf.data() + at, "TREE", 4);
            put32(buf.data() + at + 4, static_cast<std::uint32_t>(ext.size()));
            std::memcpy(buf.data() + at + 8, ext.data(), ext.size());
            at += 8 + ext.size();
        }
        room(at + kOidBytes);  // the checksum goes after
        if (made != nullptr) made->len = at;
        return at;
    }

    static std::size_t entry_size(std::size_t path_len) { return (kEntryFixedBytes + path_len + 8) & ~std::size_t{7}; }

    // One entry's bytes, as the library writes them, at `p`.
    static void put_entry(char* p, const git_index_entry* e, std::size_t len, bool zero_size) {
        const std::uint32_t fields[10] = {static_cast<std::uint32_t>(e->ctime.seconds),
                                          e->ctime.nanoseconds,
                                          static_cast<std::uint32_t>(e->mtime.seconds),
                                          e->mtime.nanoseconds,
                                          e->dev,
                                          e->ino,
                                          e->mode,
                                          e->uid,
                                          e->gid,
                                          zero_size ? 0u : e->file_size};
        for (int f = 0; f < 10; ++f) put32(p + 4 * f, fields[f]);
        std::memcpy(p + 40, e->id.id, kOidBytes);
        p[60] = static_cast<char>(e->flags >> 8);
        p[61] = static_cast<char>(e->flags);
        std::memcpy(p + kEntryFixedBytes, e->path, len);
        std::memset(p + kEntryFixedBytes + len, 0, entry_size(len) - kEntryFixedBytes - len);
    }

    // The last bytes made (`buf`, `len` of them) brought up to date in place, as body() would make
    // them now, when the entries changed since are the same paths at the same places; answers the
    // first byte that changed and sets `len`. None when body() must make them all again.
    // `doubtful` gets the entries in doubt with where each begins, as body() gives them.
    // `changes` gets the ranges of `buf` it changed (the last to the end of the file).
    std::optional<std::size_t> splice(git_index* index, std::string& buf, std::size_t& len,
                                      std::vector<std::pair<const git_index_entry*, std::size_t>>& doubtful,
                                      std::vector<Span>& changes) {
        if (!made || !stamp || stamp->seconds == 0 || made->len != len) return std::nullopt;
        Made& m = *made;
        // A stamp gone back could make old entries newer than it.
        if (stamp->seconds < m.judged.seconds ||
            (stamp->seconds == m.judged.seconds && stamp->nanoseconds < m.judged.nanoseconds))
            return std::nullopt;
        const std::size_t n = git_index_entrycount(index);
        if (m.offsets.size() != n + 1) return std::nullopt;
        std::sort(changed.begin(), changed.end());
        changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
        // Each changed path is still there, at the same place, with a name of the same length:
        // then so is every other entry, and only these bytes differ.
        std::vector<std::pair<const git_index_entry*, std::size_t>> at;
        at.reserve(changed.size());
        for (const auto& path : changed) {
            std::size_t pos = 0;
            if (git_index_find(&pos, index, path.c_str()) != 0 || pos >= n) return std::nullopt;
            const git_index_entry* e = git_index_get_byindex(index, pos);
            if (e == nullptr || (e->flags & (GIT_INDEX_ENTRY_EXTENDED | GIT_INDEX_ENTRY_STAGEMASK)) != 0 ||
                (e->flags_extended & GIT_INDEX_ENTRY_EXTENDED_FLAGS) != 0)
                return std::nullopt;
            const std::size_t from = m.offsets[pos];
            if (path.size() != std::strlen(e->path) || entry_size(path.size()) != m.offsets[pos + 1] - from ||
                std::memcmp(buf.data() + from + kEntryFixedBytes, path.data(), path.size()) != 0)
                return std::nullopt;
            at.emplace_back(e, from);
        }
        std::size_t first = m.offsets[n];
        for (const auto& [e, from] : at) {
            const std::size_t path_len = std::strlen(e->path);
            put_entry(buf.data() + from, e, path_len, false);
            changes.push_back({from, entry_size(path_len)});
            first = std::min(first, from);
        }
        // Those that can be in doubt: the changed ones and those newer than the last stamp.
        std::vector<std::string> looked;
        looked.reserve(changed.size() + m.newer.size());
        std::merge(changed.begin(), changed.end(), m.newer.begin(), m.newer.end(), std::back_inserter(looked));
        looked.erase(std::unique(looked.begin(), looked.end()), looked.end());
        std::vector<std::string> newer;
        for (auto& path : looked) {
            std::size_t pos = 0;
            if (git_index_find(&pos, index, path.c_str()) != 0 || pos >= n) continue;
            const git_index_entry* e = git_index_get_byindex(index, pos);
            if (e == nullptr) continue;
            if (in_doubt(e)) doubtful.emplace_back(e, m.offsets[pos]);
            if (e->mode != GIT_FILEMODE_COMMIT && newer_than(e, *stamp)) newer.push_back(std::move(path));
            // Every other entry had the flag cleared when the bytes were made, and no add since.
            const_cast<git_index_entry*>(e)->flags_extended &= ~GIT_INDEX_ENTRY_UPTODATE;
        }
        for (const auto& [e, from] : at) const_cast<git_index_entry*>(e)->flags_extended &= ~GIT_INDEX_ENTRY_UPTODATE;
        // The tree cache after the entries, where it differs.
        const std::size_t tree_at = m.offsets[n];
        std::string ext;
        if (tree) {
            ext = "TREE";
            ext.resize(8);
            write_node(ext, *tree);
            put32(ext.data() + 4, static_cast<std::uint32_t>(ext.size() - 8));
        }
        const std::size_t end = tree_at + ext.size();
        if (buf.size() < end + kOidBytes) buf.resize(end + kOidBytes);
        std::memcpy(buf.data() + tree_at, ext.data(), ext.size());
        changes.push_back({tree_at, kToTheEnd});
        len = end;
        m.newer = std::move(newer);
        m.judged = *stamp;
        m.len = end;
        changed.clear();
        return first;
    }

    // The whole file, checksummed in one go.
    std::optional<std::string> bytes(git_index* index, const std::unordered_set<const git_index_entry*>* smudged,
                                     bool clear_uptodate) const {
        std::string out;
        const auto len = body(index, smudged, clear_uptodate, out);
        if (!len) return std::nullopt;
        out.resize(*len);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int md_len = 0;
        if (EVP_Digest(out.data(), out.size(), md, &md_len, EVP_sha1(), nullptr) != 1 || md_len != kOidBytes)
            return std::nullopt;
        out.append(reinterpret_cast<const char*>(md), md_len);
        return out;
    }

    bool ready(git_index* index, bool without_conflicts = false) const {
        return tree_known && writable && stamp && git_index_path(index) != nullptr &&
               (git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) == 0 && git_index_version(index) <= 3 &&
               git_index_reuc_entrycount(index) == 0 && git_index_name_entrycount(index) == 0 &&
               (without_conflicts || !git_index_has_conflicts(index));
    }

    // Learns the tree cache from the file the library just wrote; false when it cannot.
    bool learn(git_index* index) {
        const char* path = git_index_path(index);
        if (path == nullptr) return false;
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        auto text = read_whole(fd);
        struct stat st {};
        const bool stamped = ::fstat(fd, &st) == 0;
        ::close(fd);
        if (!text || !stamped || text->size() < kOidBytes) return false;
        // The file read must be the one the library wrote, not one written over it since.
        const git_oid* sum = git_index_checksum(index);
        if (sum == nullptr || std::memcmp(text->data() + text->size() - kOidBytes, sum->id, kOidBytes) != 0)
            return false;
        auto form = read_form(*text);
        if (!form) return false;
        tree = std::move(form->tree);
        tree_known = true;
        writable = form->version == 2 && form->plain;
        stamp = Stamp{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
        return true;
    }
};

// What stays when the writer forgets: the bytes last written with the checksum's state at every
// step through them, and the thread that writes large files and lets replaced ones go.
struct IndexWriter::Carry {
    std::string last;  // the bytes last checksummed, checksum not included, at its start
    std::size_t last_len = 0;
    std::string next;           // room for the bytes being made
    std::vector<Digest> steps;  // steps[k]: the state after the first (k + 1) * kHashStep bytes of `last`
    Background background;
    // A write started and not finished: the bytes to write and, when made on the background
    // thread, the file's outcome under way there.
    struct Started {
        std::optional<std::size_t> len;
        std::optional<std::size_t> first;  // changed in `last` from this byte on; none: made in `next`
        std::string target;
        const char* bytes = nullptr;
        std::optional<std::future<std::expected<void, GitError>>> filing;
        std::vector<Span> changes;  // where the bytes may differ from those of the file last written
    };
    std::optional<Started> started;
    unsigned char md[kOidBytes] = {};
    std::optional<struct stat> written;  // the file last written here, as it stood just after

    // The file the last write replaced, under a name of its own beside it, locked (flock) while
    // kept, so that a spare whose process ended is found free and removed.
    struct Spare {
        int fd = -1;
        std::size_t size = 0;
        std::vector<Span> differs;  // where it differs from the file in place, in the latter's bytes
    };
    Spare spare;
    std::string spare_name;  // chosen at the first spare, for the writer's life

    // Lets the spare go; its pages are freed on the background thread.
    void drop_spare() {
        if (spare.fd < 0) return;
        (void)::unlink(spare_name.c_str());
        background.close_later(spare.fd);
        spare = Spare{};
    }

    // The spare changed into `bytes` (only where it or they differ from the file in place) when
    // no one else has it open; false when not (it is then let go).
    bool fill_spare(const char* bytes, std::size_t size, const std::vector<Span>& changes) {
        struct stat st {};
        bool ok = ::fstat(spare.fd, &st) == 0 && st.st_nlink == 1 &&
                  static_cast<std::size_t>(st.st_size) == spare.size && only_ours(spare.fd);
        if (ok) {
            std::vector<Span> spans = spare.differs;
            spans.insert(spans.end(), changes.begin(), changes.end());
            if (spare.size < size) spans.push_back({spare.size, kToTheEnd});
            for (const auto& span : joined(std::move(spans), size))
                if (!(ok = write_at(spare.fd, bytes + span.at, span.len, span.at))) break;
            ok = ok && ::ftruncate(spare.fd, static_cast<off_t>(size)) == 0;
        }
        if (!ok) drop_spare();
        return ok;
    }

    // The name of the spare beside `target`; at the first, spares of ended processes go.
    const std::string& spare_name_beside(const std::string& target) {
        if (!spare_name.empty()) return spare_name;
        const std::size_t slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
        const auto suffix = base::random_hex<8>();
        if (!suffix) return spare_name;
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (const dirent* e = ::readdir(dir)) {
                if (!std::string_view(e->d_name).starts_with(kSparePrefix)) continue;
                const int fd = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) continue;
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0) (void)::unlinkat(::dirfd(dir), e->d_name, 0);
                background.close_later(fd);
            }
            ::closedir(dir);
        }
        spare_name = folder + "/" + std::string(kSparePrefix) + *suffix;
        return spare_name;
    }

    // The checksum of what `s` stands for, into `md`.
    bool checksum(const Started& s) { return s.first ? checksum_in_place(*s.first, *s.len, md) : checksum(*s.len, md); }

    // The checksum of next[0, len), hashing again only from the last step the bytes share with
    // `last`; then `next` becomes `last`. False when the digest failed (nothing is kept then).
    bool checksum(std::size_t len, unsigned char* md) {
        const std::size_t same = common_prefix(next.data(), last.data(), std::min(len, last_len));
        if (!hash(next, same, len, md)) return false;
        last.swap(next);
        last_len = len;
        return true;
    }

    // The checksum of last[0, len), changed in place from byte `first` on.
    bool checksum_in_place(std::size_t first, std::size_t len, unsigned char* md) {
        if (!hash(last, first, len, md)) return false;
        last_len = len;
        return true;
    }

    // The checksum of bytes[0, len), whose first `same` bytes are those of `last`: hashed again
    // from the last kept state within them. The states are then those of `bytes`.
    bool hash(const std::string& bytes, std::size_t same, std::size_t len, unsigned char* md) {
        std::size_t k = std::min(same / kHashStep, steps.size());
        const bool ok = [&] {
            Digest ctx(EVP_MD_CTX_new());
            if (!ctx) return false;
            if (k > 0 ? EVP_MD_CTX_copy_ex(ctx.get(), steps[k - 1].get()) != 1
                      : EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
                return false;
            std::size_t at = k * kHashStep;
            for (; len - at >= kHashStep; at += kHashStep, ++k) {
                if (EVP_DigestUpdate(ctx.get(), bytes.data() + at, kHashStep) != 1) return false;
                if (k == steps.size()) steps.emplace_back(EVP_MD_CTX_new());
                if (!steps[k] || EVP_MD_CTX_copy_ex(steps[k].get(), ctx.get()) != 1) return false;
            }
            unsigned int md_len = 0;
            return EVP_DigestUpdate(ctx.get(), bytes.data() + at, len - at) == 1 &&
                   EVP_DigestFinal_ex(ctx.get(), md, &md_len) == 1 && md_len == kOidBytes;
        }();
        if (!ok) {
            steps.clear();
            last_len = 0;
            return false;
        }
        steps.resize(k);
        return true;
    }
};

IndexWriter::IndexWriter() : impl_(std::make_unique<Impl>()), carry_(std::make_unique<Carry>()) {}
IndexWriter::~IndexWriter() {
    (void)finish_write();
    carry_->drop_spare();
}

void IndexWriter::wait_for_write() {
    if (carry_->started && carry_->started->filing) (void)finish_write();
}

void IndexWriter::library_read() {
    wait_for_write();
    *impl_ = Impl{};
}

void IndexWriter::tree_cache_unknown() {
    wait_for_write();
    impl_->tree_known = false;
    impl_->tree.reset();
    impl_->made.reset();
}

void IndexWriter::entry_changed(std::string_view path) {
    wait_for_write();
    if (impl_->tree_known && impl_->tree) invalidate(*impl_->tree, path);
    if (impl_->made) impl_->changed.emplace_back(path);
}

bool IndexWriter::can_write(git_index* index, bool without_conflicts) {
    wait_for_write();
    return impl_->ready(index, without_conflicts);
}

std::expected<std::string, GitError> IndexWriter::planned_bytes(git_repository* repo, git_index* index) {
    wait_for_write();
    if (!impl_->ready(index)) return std::unexpected(GitError::git("the index is written by the library"));
    const auto racy = impl_->racy_changed(repo, index);
    const std::unordered_set<const git_index_entry*> smudged(racy.begin(), racy.end());
    auto out = impl_->bytes(index, &smudged, false);
    if (!out) return std::unexpected(GitError::git("the index is written by the library"));
    return std::move(*out);
}

std::expected<void, GitError> IndexWriter::write(git_repository* repo, git_index* index) {
    start_write(repo, index, false);
    return finish_write();
}

void IndexWriter::start_write(git_repository* repo, git_index* index, bool in_background) {
    Impl& w = *impl_;
    Carry& c = *carry_;
    (void)finish_write();
    // The bytes are made here, in the same pass over the entries as the look for those in
    // doubt; the thread then needs nothing of the index. Those the work tree shows changed get
    // size 0, in memory and in the bytes, as racy_changed's would before the bytes were made.
    // When only the entries of the same paths changed, the last bytes are changed in place.
    std::vector<std::pair<const git_index_entry*, std::size_t>> doubtful;
    const bool workdir = git_repository_workdir(repo) != nullptr;
    std::optional<std::size_t> len;
    std::optional<std::size_t> first;
    std::vector<Span> changes;
    if (workdir) {
        std::size_t spliced = c.last_len;
        first = w.splice(index, c.last, spliced, doubtful, changes);
        if (first) len = spliced;
    }
    if (!first) {
        changes.assign(1, Span{0, kToTheEnd});
        doubtful.clear();
        w.made.reset();
        w.changed.clear();
        Impl::Made made;
        len = w.body(index, nullptr, true, c.next, workdir ? &doubtful : nullptr, &made);
        if (len && made.len == *len && !made.offsets.empty()) w.made = std::move(made);
    }
    std::string& buf = first ? c.last : c.next;
    if (len && !doubtful.empty()) {
        std::vector<char*> paths;
        paths.reserve(doubtful.size());
        for (const auto& d : doubtful) paths.push_back(const_cast<char*>(d.first->path));
        const std::unordered_map<const git_index_entry*, std::size_t> at(doubtful.begin(), doubtful.end());
        for (const git_index_entry* e : Impl::differing(repo, index, paths)) {
            const_cast<git_index_entry*>(e)->file_size = 0;
            if (auto it = at.find(e); it != at.end()) {
                put32(buf.data() + it->second + kSizeField, 0);
                changes.push_back({it->second + kSizeField, 4});
                if (first) first = std::min(*first, it->second);
            }
        }
    }
    const char* path = git_index_path(index);
    c.started = Carry::Started{len, first, std::string(path ? path : ""), buf.data(), std::nullopt, std::move(changes)};
    if (!in_background) return;
    // Whatever fails there comes back as the write's outcome: finish_write also runs in the destructor.
    auto task = std::make_shared<std::packaged_task<std::expected<void, GitError>()>>(
        [this]() -> std::expected<void, GitError> {
            try {
                return write_file();
            } catch (const std::exception& e) {
                return std::unexpected(GitError::message(e.what()));
            }
        });
    c.started->filing = task->get_future();
    if (!c.background.post([task] { (*task)(); })) (*task)();
}

std::expected<void, GitError> IndexWriter::finish_write() {
    Carry& c = *carry_;
    if (!c.started) return {};
    auto r = c.started->filing ? c.started->filing->get() : write_file();
    c.started.reset();
    return r;
}

const struct stat* IndexWriter::written_file() const {
    return carry_->written ? &*carry_->written : nullptr;
}

std::expected<void, GitError> IndexWriter::write_file() {
    Impl& w = *impl_;
    Carry& c = *carry_;
    const Carry::Started& s = *c.started;
    const std::optional<struct stat> previous = c.written;
    c.written.reset();
    const auto unwritable = [&] {
        c.drop_spare();
        return std::unexpected(GitError::git("the index cannot be written here"));
    };
    // Nothing is written without the checksum.
    if (!s.len || !c.checksum(s)) return unwritable();
    const std::size_t len = *s.len;
    const std::size_t size = len + kOidBytes;
    std::memcpy(const_cast<char*>(s.bytes) + len, c.md, kOidBytes);

    const std::string& target = s.target;
    const std::string lock = target + ".lock";
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int saved = errno;
        c.drop_spare();
        if (saved == EEXIST)
            return std::unexpected(
                GitError::git("the index is locked; this might be due to a concurrent or crashed process"));
        return std::unexpected(GitError::git("failed to create locked file '" + lock + "': " + std::strerror(saved)));
    }
    const auto fail = [&](const char* what) {
        const int saved = errno;
        ::unlink(lock.c_str());
        c.drop_spare();
        return std::unexpected(GitError::git(std::string(what) + " '" + lock + "': " + std::strerror(saved)));
    };
    // The file in place, held open over the rename (its pages are freed by the background's last
    // close, or it stays as the next spare). Its bytes are those written here last unless it
    // changed since; only then does the spare differ from them where it is known to.
    int replaced = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    const bool rewritable = replaced >= 0;
    if (!rewritable) replaced = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat in_place {};
    const bool ours = replaced >= 0 && previous && ::fstat(replaced, &in_place) == 0 && same_file(in_place, *previous);
    if (!ours) c.drop_spare();
    // The spare filled takes the lock's place, the lock held all along.
    const bool placed =
        c.spare.fd >= 0 && c.fill_spare(s.bytes, size, s.changes) && ::rename(c.spare_name.c_str(), lock.c_str()) == 0;
    if (c.spare.fd >= 0 && !placed) c.drop_spare();
    for (std::size_t done = placed ? size : 0; done < size;) {
        const ssize_t n = ::write(fd, s.bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int saved = n < 0 ? errno : EIO;
            ::close(fd);
            if (replaced >= 0) ::close(replaced);
            errno = saved;
            return fail("failed to write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !placed) {
        if (replaced >= 0) ::close(replaced);
        return fail("failed to close");
    }
    // The file replaced becomes the spare: linked under its name before the rename unlinks it.
    bool keep = false;
    if (ours && rewritable && size >= kSpareFrom && ::flock(replaced, LOCK_EX | LOCK_NB) == 0) {
        const std::string& name = c.spare_name_beside(target);
        if (!name.empty()) {
            if (!placed) (void)::unlink(name.c_str());
            keep = ::link(target.c_str(), name.c_str()) == 0;
        }
    }
    if (::rename(lock.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        if (keep) (void)::unlink(c.spare_name.c_str());
        if (replaced >= 0) ::close(replaced);
        if (placed) {
            ::close(c.spare.fd);  // its file was the lock, which goes below
            c.spare = Carry::Spare{};
        }
        errno = saved;
        return fail("failed to rename lockfile to");
    }
    // The spare put in place is the index file now; ours no more.
    if (placed) {
        ::close(c.spare.fd);
        c.spare = Carry::Spare{};
    }
    if (keep)
        c.spare = Carry::Spare{replaced, static_cast<std::size_t>(in_place.st_size), s.changes};
    else if (replaced >= 0)
        c.background.close_later(replaced);
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        w.stamp.reset();
        w.tree_known = false;
        w.made.reset();
        return std::unexpected(GitError::git("could not read index timestamp"));
    }
    w.stamp = Stamp{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    w.ours_last = true;
    c.written = st;
    return {};
}

void IndexWriter::before_library_write(git_repository* repo, git_index* index) {
    wait_for_write();
    Impl& w = *impl_;
    if (!w.ours_last || !w.stamp) return;
    for (const git_index_entry* e : w.racy_changed(repo, index)) const_cast<git_index_entry*>(e)->file_size = 0;
    // Settled: the library's own check, against its older stamp, finds nothing left to look at.
    const std::size_t n = git_index_entrycount(index);
    for (std::size_t i = 0; i < n; ++i)
        const_cast<git_index_entry*>(git_index_get_byindex(index, i))->flags_extended |= GIT_INDEX_ENTRY_UPTODATE;
}

void IndexWriter::after_library_write(git_index* index) {
    wait_for_write();
    Impl& w = *impl_;
    w = Impl{};
    if (!w.learn(index)) w = Impl{};
}

}  // namespace nuvrel::history
