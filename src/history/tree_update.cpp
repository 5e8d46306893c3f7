#include "history/tree_update.hpp"

#include <git2/errors.h>
#include <git2/odb.h>
#include <git2/repository.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "history/git_raii.hpp"
#include "history/loose_object.hpp"

namespace nuvrel::history {
namespace {

using namespace detail;

constexpr std::size_t kTreeIdBytes = GIT_OID_RAWSZ;
// Past this many bytes of trees kept, the cache starts again: a vault's trees take a few MB.
constexpr std::size_t kKeptBytes = 32u << 20;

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
    LooseObjects loose;

    void keep(const git_oid& id, std::string bytes_of_tree) {
        if (bytes + bytes_of_tree.size() > kKeptBytes) {
            trees.clear();
            bytes = 0;
        }
        bytes += bytes_of_tree.size();
        trees.insert_or_assign(id, std::move(bytes_of_tree));
    }

    void forget(const git_oid& id) {
        if (auto it = trees.find(id); it != trees.end()) {
            bytes -= it->second.size();
            trees.erase(it);
        }
    }

    const std::string* read(git_odb* odb, const git_oid& id) {
        if (auto it = trees.find(id); it != trees.end()) return &it->second;
        auto bytes = loose.read(odb, id, GIT_OBJECT_TREE);
        if (!bytes) return nullptr;
        keep(id, std::move(*bytes));
        return &trees.find(id)->second;
    }

    // The tree written as a loose object, as git writes one.
    std::optional<git_oid> write(git_repository* repo, git_odb* odb, std::string tree) {
        const auto id = loose.write(repo, odb, GIT_OBJECT_TREE, tree);
        if (id) keep(*id, std::move(tree));
        return id;
    }

    // The tree `id` with the changes below it (`depth` parts of their paths already walked).
    std::optional<git_oid> rewrite(git_repository* repo, git_odb* odb, const git_oid& id,
                                   std::span<const Change* const> changes, std::size_t depth) {
        const std::string* held = read(odb, id);
        if (held == nullptr) return std::nullopt;
        std::string tree = *held;
        // `held` may be gone once a tree below is kept: what changed is told as it changes.
        bool changed = false;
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
                changed = changed || entry->mode != below.front()->mode;
                tree.replace(entry->at, entry->mode.size(), below.front()->mode);
            } else {
                if (entry->mode != "40000") return std::nullopt;
                git_oid sub;
                git_oid_fromraw(&sub, reinterpret_cast<const unsigned char*>(tree.data() + entry->id_at));
                const auto made = rewrite(repo, odb, sub, below, depth + 1);
                if (!made) return std::nullopt;
                next = *made;
            }
            changed = changed || std::memcmp(tree.data() + entry->id_at, next.id, kTreeIdBytes) != 0;
            std::memcpy(tree.data() + entry->id_at, next.id, kTreeIdBytes);
        }
        if (!changed) return id;
        const auto made = write(repo, odb, std::move(tree));
        // The tree it replaces is rarely asked for again; the next commits want room for theirs.
        if (made) forget(id);
        return made;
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
    if (updates.empty()) return std::nullopt;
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
