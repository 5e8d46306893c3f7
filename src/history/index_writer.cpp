#include "history/index_writer.hpp"

#include <fcntl.h>
#include <git2/sys/index.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "history/git_raii.hpp"

namespace nuvrel::history {
namespace {

using namespace detail;

constexpr std::size_t kOidBytes = 20;
constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kEntryFixedBytes = 62;  // stat data, object id and flags, before the path
constexpr std::size_t kMaxTreeDepth = 2048;   // deeper than any path the system takes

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

    // Entries whose change since the stamp the work tree must confirm, as the library decides;
    // those that differ are written with size 0, so that every later look compares contents.
    std::vector<const git_index_entry*> racy_changed(git_repository* repo, git_index* index) const {
        std::vector<const git_index_entry*> out;
        if (!stamp || stamp->seconds == 0 || git_repository_workdir(repo) == nullptr) return out;
        std::vector<char*> paths;
        const std::size_t n = git_index_entrycount(index);
        for (std::size_t i = 0; i < n; ++i) {
            const git_index_entry* e = git_index_get_byindex(index, i);
            if ((e->flags_extended & GIT_INDEX_ENTRY_UPTODATE) != 0 || e->mode == GIT_FILEMODE_COMMIT) continue;
            if (newer_than(e, *stamp)) paths.push_back(const_cast<char*>(e->path));
        }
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

    // The file's bytes for the entries as they are, except that `smudged` ones have size 0;
    // `clear_uptodate` leaves the entries as the library's writer does (none checked fresh).
    std::optional<std::string> bytes(git_index* index, const std::unordered_set<const git_index_entry*>* smudged,
                                     bool clear_uptodate) const {
        const std::size_t n = git_index_entrycount(index);
        std::string out;
        out.reserve(kHeaderBytes + n * (kEntryFixedBytes + 48) + 4096);
        out.resize(kHeaderBytes);
        std::memcpy(out.data(), "DIRC", 4);
        put32(out.data() + 4, 2);
        put32(out.data() + 8, static_cast<std::uint32_t>(n));
        for (std::size_t i = 0; i < n; ++i) {
            const git_index_entry* e = git_index_get_byindex(index, i);
            // Extended entries, conflicts: written by the library only.
            if ((e->flags & (GIT_INDEX_ENTRY_EXTENDED | GIT_INDEX_ENTRY_STAGEMASK)) != 0 ||
                (e->flags_extended & GIT_INDEX_ENTRY_EXTENDED_FLAGS) != 0)
                return std::nullopt;
            const std::size_t len = std::strlen(e->path);
            const std::size_t size = (kEntryFixedBytes + len + 8) & ~std::size_t{7};
            const std::size_t at = out.size();
            out.resize(at + size);
            char* p = out.data() + at;
            const bool zero_size = smudged != nullptr && smudged->contains(e);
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
            // The writer's own view of an entry; the library clears the flag the same way.
            if (clear_uptodate) const_cast<git_index_entry*>(e)->flags_extended &= ~GIT_INDEX_ENTRY_UPTODATE;
        }
        if (tree) {
            std::string ext;
            write_node(ext, *tree);
            const std::size_t at = out.size();
            out.resize(at + 8);
            std::memcpy(out.data() + at, "TREE", 4);
            put32(out.data() + at + 4, static_cast<std::uint32_t>(ext.size()));
            out += ext;
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int md_len = 0;
        if (EVP_Digest(out.data(), out.size(), md, &md_len, EVP_sha1(), nullptr) != 1 || md_len != kOidBytes)
            return std::nullopt;
        out.append(reinterpret_cast<const char*>(md), md_len);
        return out;
    }

    bool ready(git_index* index) const {
        return tree_known && writable && stamp && git_index_path(index) != nullptr &&
               (git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) == 0 && git_index_version(index) <= 3 &&
               git_index_reuc_entrycount(index) == 0 && git_index_name_entrycount(index) == 0 &&
               !git_index_has_conflicts(index);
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

IndexWriter::IndexWriter() : impl_(std::make_unique<Impl>()) {}
IndexWriter::~IndexWriter() = default;

void IndexWriter::library_read() {
    *impl_ = Impl{};
}

void IndexWriter::tree_cache_unknown() {
    impl_->tree_known = false;
    impl_->tree.reset();
}

void IndexWriter::entry_changed(std::string_view path) {
    if (impl_->tree_known && impl_->tree) invalidate(*impl_->tree, path);
}

bool IndexWriter::can_write(git_index* index) const {
    return impl_->ready(index);
}

std::expected<std::string, GitError> IndexWriter::planned_bytes(git_repository* repo, git_index* index) const {
    if (!impl_->ready(index)) return std::unexpected(GitError::git("the index is written by the library"));
    const auto racy = impl_->racy_changed(repo, index);
    const std::unordered_set<const git_index_entry*> smudged(racy.begin(), racy.end());
    auto out = impl_->bytes(index, &smudged, false);
    if (!out) return std::unexpected(GitError::git("the index is written by the library"));
    return std::move(*out);
}

std::expected<void, GitError> IndexWriter::write(git_repository* repo, git_index* index) {
    Impl& w = *impl_;
    for (const git_index_entry* e : w.racy_changed(repo, index)) const_cast<git_index_entry*>(e)->file_size = 0;
    auto out = w.bytes(index, nullptr, true);
    if (!out) return std::unexpected(GitError::git("the index cannot be written here"));

    const std::string target = git_index_path(index);
    const std::string lock = target + ".lock";
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST)
            return std::unexpected(
                GitError::git("the index is locked; this might be due to a concurrent or crashed process"));
        return std::unexpected(GitError::git("failed to create locked file '" + lock + "': " + std::strerror(errno)));
    }
    const auto fail = [&](const char* what) {
        const int saved = errno;
        ::unlink(lock.c_str());
        return std::unexpected(GitError::git(std::string(what) + " '" + lock + "': " + std::strerror(saved)));
    };
    for (std::size_t done = 0; done < out->size();) {
        const ssize_t n = ::write(fd, out->data() + done, out->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int saved = n < 0 ? errno : EIO;
            ::close(fd);
            errno = saved;
            return fail("failed to write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return fail("failed to close");
    if (::rename(lock.c_str(), target.c_str()) != 0) return fail("failed to rename lockfile to");
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        w.stamp.reset();
        w.tree_known = false;
        return std::unexpected(GitError::git("could not read index timestamp"));
    }
    w.stamp = Stamp{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    w.ours_last = true;
    return {};
}

void IndexWriter::before_library_write(git_repository* repo, git_index* index) {
    Impl& w = *impl_;
    if (!w.ours_last || !w.stamp) return;
    for (const git_index_entry* e : w.racy_changed(repo, index)) const_cast<git_index_entry*>(e)->file_size = 0;
    // Settled: the library's own check, against its older stamp, finds nothing left to look at.
    const std::size_t n = git_index_entrycount(index);
    for (std::size_t i = 0; i < n; ++i)
        const_cast<git_index_entry*>(git_index_get_byindex(index, i))->flags_extended |= GIT_INDEX_ENTRY_UPTODATE;
}

void IndexWriter::after_library_write(git_index* index) {
    Impl& w = *impl_;
    w = Impl{};
    if (!w.learn(index)) w = Impl{};
}

}  // namespace nuvrel::history
