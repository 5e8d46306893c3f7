#include "history/tree_update.hpp"

#include <fcntl.h>
#include <git2/errors.h>
#include <git2/odb.h>
#include <git2/repository.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/random.hpp"
#include "history/git_raii.hpp"

namespace nuvrel::history {
namespace {

using namespace detail;

constexpr std::size_t kTreeIdBytes = GIT_OID_RAWSZ;
// Past this many bytes of trees kept, the cache starts again: a vault's trees take a few MB.
constexpr std::size_t kKeptBytes = 32u << 20;
// A tree of this many bytes or more is written stored, not compressed: a folder of thousands of
// pages has a tree of some 80 KB, most of it object ids that do not compress, and deflating it
// was most of a one-page commit. Smaller trees are deflated.
constexpr std::size_t kStoredFrom = 16 * 1024;
constexpr std::size_t kStoredBlock = 65535;  // the most a stored block of the format holds

// `object` as a zlib stream of stored blocks: its header (no compression), the blocks, and the
// object's Adler-32, big-endian.
std::string stored_stream(std::string_view object) {
    std::string out;
    out.reserve(object.size() + object.size() / kStoredBlock * 5 + 16);
    out += '\x78';
    out += '\x01';
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(kStoredBlock, object.size() - at);
        const bool last = at + n == object.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(n & 0xff);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(~n & 0xff);
        out += static_cast<char>((~n >> 8) & 0xff);
        out.append(object.substr(at, n));
        at += n;
    } while (at < object.size());
    const std::uint32_t adler = libdeflate_adler32(1, object.data(), object.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((adler >> shift) & 0xff);
    return out;
}

struct OidHash {
    std::size_t operator()(const git_oid& id) const noexcept {
        std::size_t h;
        std::memcpy(&h, id.id, sizeof h);
        return h;
    }
};
struct OidEqual {
    bool operator()(const git_oid& a, const git_oid& b) const noexcept { return git_oid_equal(&a, &b) != 0; }
};

// The modes a tree entry of a file may have, as git writes them.
bool is_file_mode(std::string_view mode) {
    return mode == "100644" || mode == "100755" || mode == "120000";
}

std::optional<std::string_view> file_mode_text(git_filemode_t mode) {
    switch (mode) {
        case GIT_FILEMODE_BLOB:
            return "100644";
        case GIT_FILEMODE_BLOB_EXECUTABLE:
            return "100755";
        case GIT_FILEMODE_LINK:
            return "120000";
        default:
            return std::nullopt;
    }
}

// One entry of a tree's bytes: where its mode starts, its mode and name, where its id lies.
struct RawEntry {
    std::size_t at = 0;
    std::string_view mode;
    std::string_view name;
    std::size_t id_at = 0;
};

// The entry named `name`; nothing when absent, or when the bytes or a mode are not as git
// writes them (the library's update then writes what git would).
std::optional<RawEntry> find_entry(std::string_view tree, std::string_view name) {
    std::size_t at = 0;
    while (at < tree.size()) {
        const std::size_t space = tree.find(' ', at);
        if (space == std::string_view::npos) return std::nullopt;
        const std::size_t nul = tree.find('\0', space + 1);
        if (nul == std::string_view::npos || nul + 1 + kTreeIdBytes > tree.size()) return std::nullopt;
        const RawEntry e{at, tree.substr(at, space - at), tree.substr(space + 1, nul - space - 1), nul + 1};
        if (!is_file_mode(e.mode) && e.mode != "40000" && e.mode != "160000") return std::nullopt;
        if (e.name == name) return e;
        at = nul + 1 + kTreeIdBytes;
    }
    return std::nullopt;
}

struct Change {
    std::vector<std::string_view> parts;
    git_oid id{};
    std::string_view mode;
};

}  // namespace

struct TreeBytes::Impl {
    std::unordered_map<git_oid, std::string, OidHash, OidEqual> trees;
    std::size_t bytes = 0;
    libdeflate_compressor* deflate = libdeflate_alloc_compressor(1);
    ~Impl() { libdeflate_free_compressor(deflate); }

    void keep(const git_oid& id, std::string bytes_of_tree) {
        if (bytes + bytes_of_tree.size() > kKeptBytes) {
            trees.clear();
            bytes = 0;
        }
        bytes += bytes_of_tree.size();
        trees.insert_or_assign(id, std::move(bytes_of_tree));
    }

    const std::string* read(git_odb* odb, const git_oid& id) {
        if (auto it = trees.find(id); it != trees.end()) return &it->second;
        git_odb_object* raw = nullptr;
        if (git_odb_read(&raw, odb, &id) != 0) return nullptr;
        const OdbObject object{raw};
        if (git_odb_object_type(raw) != GIT_OBJECT_TREE) return nullptr;
        keep(id, std::string(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw)));
        return &trees.find(id)->second;
    }

    // The tree written as a loose object, as git writes one: its header and bytes deflated, in a
    // temporary file of its folder renamed to its id. Left alone when the store holds it already.
    std::optional<git_oid> write(git_repository* repo, git_odb* odb, std::string tree) {
        git_oid id;
        if (git_odb_hash(&id, tree.data(), tree.size(), GIT_OBJECT_TREE) != 0) return std::nullopt;
        if (git_odb_exists(odb, &id) == 0) {
            std::string object = "tree " + std::to_string(tree.size()) + '\0';
            object += tree;
            std::string deflated;
            std::size_t n = 0;
            if (tree.size() >= kStoredFrom) {
                deflated = stored_stream(object);
                n = deflated.size();
            } else {
                deflated.resize(libdeflate_zlib_compress_bound(deflate, object.size()));
                n = libdeflate_zlib_compress(deflate, object.data(), object.size(), deflated.data(), deflated.size());
                if (n == 0) return std::nullopt;
            }
            char hex[GIT_OID_HEXSZ + 1];
            git_oid_tostr(hex, sizeof hex, &id);
            const std::string folder = std::string(git_repository_path(repo)) + "objects/" + std::string(hex, 2);
            if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return std::nullopt;
            const auto suffix = base::random_hex<8>();
            if (!suffix) return std::nullopt;
            const std::string tmp = folder + "/tmp_obj_" + *suffix;
            const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
            if (fd < 0) return std::nullopt;
            bool ok = true;
            for (std::size_t put = 0; ok && put < n;) {
                const ssize_t w = ::write(fd, deflated.data() + put, n - put);
                if (w < 0 && errno == EINTR) continue;
                ok = w > 0;
                if (ok) put += static_cast<std::size_t>(w);
            }
            ok = ::close(fd) == 0 && ok;
            ok = ok && ::rename(tmp.c_str(), (folder + "/" + (hex + 2)).c_str()) == 0;
            if (!ok) {
                ::unlink(tmp.c_str());
                return std::nullopt;
            }
        }
        keep(id, std::move(tree));
        return id;
    }

    // The tree `id` with the changes below it (`depth` parts of their paths already walked).
    std::optional<git_oid> rewrite(git_repository* repo, git_odb* odb, const git_oid& id,
                                   std::span<const Change* const> changes, std::size_t depth) {
        const std::string* held = read(odb, id);
        if (held == nullptr) return std::nullopt;
        std::string tree = *held;
        // The changes by the name they pass through at this depth, each name's in one go.
        std::map<std::string_view, std::vector<const Change*>> by_name;
        for (const Change* c : changes) by_name[c->parts[depth]].push_back(c);
        for (const auto& [name, below] : by_name) {
            const auto entry = find_entry(tree, name);
            if (!entry) return std::nullopt;
            const bool leaf = below.front()->parts.size() == depth + 1;
            // One change for a file, and only changes below a folder.
            for (const Change* c : below)
                if ((c->parts.size() == depth + 1) != leaf) return std::nullopt;
            git_oid next;
            if (leaf) {
                if (below.size() != 1 || !is_file_mode(entry->mode)) return std::nullopt;
                next = below.front()->id;
                tree.replace(entry->at, entry->mode.size(), below.front()->mode);
            } else {
                if (entry->mode != "40000") return std::nullopt;
                git_oid sub;
                git_oid_fromraw(&sub, reinterpret_cast<const unsigned char*>(tree.data() + entry->id_at));
                const auto made = rewrite(repo, odb, sub, below, depth + 1);
                if (!made) return std::nullopt;
                next = *made;
            }
            std::memcpy(tree.data() + entry->id_at, next.id, kTreeIdBytes);
        }
        if (tree == *held) return id;
        return write(repo, odb, std::move(tree));
    }
};

TreeBytes::TreeBytes() : impl_(std::make_unique<Impl>()) {}
TreeBytes::~TreeBytes() = default;

void TreeBytes::clear() {
    impl_->trees.clear();
    impl_->bytes = 0;
}

std::optional<git_oid> replace_in_tree(git_repository* repo, const git_oid& base,
                                       std::span<const git_tree_update> updates, TreeBytes& kept) {
    if (updates.empty() || kept.impl_->deflate == nullptr) return std::nullopt;
    std::vector<Change> changes(updates.size());
    for (std::size_t i = 0; i < updates.size(); ++i) {
        const git_tree_update& u = updates[i];
        const auto mode = file_mode_text(u.filemode);
        if (u.action != GIT_TREE_UPDATE_UPSERT || !mode || u.path == nullptr) return std::nullopt;
        Change& c = changes[i];
        c.id = u.id;
        c.mode = *mode;
        std::string_view path(u.path);
        for (std::size_t at = 0;;) {
            const std::size_t slash = path.find('/', at);
            const std::string_view part = path.substr(at, slash == std::string_view::npos ? slash : slash - at);
            if (part.empty()) return std::nullopt;
            c.parts.push_back(part);
            if (slash == std::string_view::npos) break;
            at = slash + 1;
        }
    }
    std::vector<const Change*> all;
    for (const auto& c : changes) all.push_back(&c);
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, repo) != 0) return std::nullopt;
    const Odb odb{raw};
    return kept.impl_->rewrite(repo, odb.get(), base, all, 0);
}

}  // namespace nuvrel::history
