#include "pages/folder_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "pages/move.hpp"
#include "pages/page_lock.hpp"
#include "pages/page_ops.hpp"
#include "pages/trash.hpp"
#include "pages/vault_files.hpp"
#include "pages/walk.hpp"

namespace nuvrel::pages {
namespace fs = std::filesystem;
namespace {

std::string relative_of(const fs::path& vault_dir, const fs::path& p) {
    std::string out;
    for (const auto& part : p.lexically_relative(vault_dir)) {
        if (!out.empty()) out += '/';
        out += part.string();
    }
    return out;
}

// True when `inner` is `outer` or lies below it, comparing the real locations.
bool same_or_inside(const fs::path& outer, const fs::path& inner) {
    std::error_code ec;
    const fs::path o = fs::weakly_canonical(outer, ec);
    if (ec) return true;  // unsure: treat as inside, so nothing is moved into a doomed folder
    const fs::path i = fs::weakly_canonical(inner, ec);
    if (ec) return true;
    auto oi = o.begin();
    auto ii = i.begin();
    for (; oi != o.end(); ++oi, ++ii) {
        if (oi->empty() && std::next(oi) == o.end()) break;
        if (ii == i.end() || *oi != *ii) return false;
    }
    return true;
}

// Empties the open folder: each name removed in the folder it was found in and each folder
// entered from the one before it, no link followed. 0 or the errno of the first failure.
int empty_open_folder(int fd) {
    DIR* d = ::fdopendir(::dup(fd));
    if (d == nullptr) return errno;
    int failed = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT && failed == 0) failed = errno;
            continue;
        }
        const base::FileHandle inner(::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const int r = inner.fd() < 0 ? errno : empty_open_folder(inner.fd());
        if (r == 0 && ::unlinkat(fd, e->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT && failed == 0) failed = errno;
        if (r != 0 && r != ENOENT && failed == 0) failed = r;
    }
    ::closedir(d);
    return failed;
}

struct Collected {
    fs::path absolute;
    std::string relative;
};

void collect_pages(const fs::path& vault_dir, int dir, const std::string& relative, std::vector<Collected>& out) {
    (void)walk_open_tree(dir, relative, [&](const TreeEntry& e) {
        if (!e.link && is_page_file_name(e.name)) out.push_back({vault_dir / e.relative, e.relative});
        return true;
    });
}

// Each folder entered from the open one it was listed in, never through a link, so one swapped
// for a link meanwhile is neither listed nor entered.
PageResult<void> walk_folder_tree(int dir, const std::string& relative, std::vector<std::string>& list) {
    const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return std::unexpected(PageError::io(base::IoError::from_errno(errno)));
    DIR* d = ::fdopendir(own);
    if (d == nullptr) {
        const int e = errno;
        ::close(own);
        return std::unexpected(PageError::io(base::IoError::from_errno(e)));
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
    for (;;) {
        errno = 0;
        const dirent* ent = ::readdir(d);
        if (ent == nullptr) {
            if (errno != 0) return std::unexpected(PageError::io(base::IoError::from_errno(errno)));
            return {};
        }
        const std::string name = ent->d_name;
        if (name.starts_with(".") || name == "_media") continue;
        // The entry's type where the file system gives it: a stat of each of a vault's pages was
        // most of the list.
        if (ent->d_type != DT_DIR && ent->d_type != DT_UNKNOWN) continue;
        struct stat st {};
        if (ent->d_type == DT_UNKNOWN &&
            (::fstatat(own, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)))
            continue;
        const base::FileHandle inner(::openat(own, ent->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.fd() < 0) continue;  // gone, or swapped for a link since
        if (!base::utf8::is_valid(name)) warn_undecodable_name(base::utf8::lossy(relative), name);
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        list.push_back(base::utf8::lossy(rel));
        NUVREL_CHECK(walk_folder_tree(inner.fd(), rel, list));
    }
}

}  // namespace

int walk_open_tree(int dir, const std::string& relative, const std::function<bool(const TreeEntry&)>& visit) {
    const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return errno;
    DIR* d = ::fdopendir(own);
    if (d == nullptr) {
        const int e = errno;
        ::close(own);
        return e;
    }
    int failed = 0;
    const auto fail = [&](int e) {
        if (failed == 0 && e != ENOENT) failed = e;
    };
    bool go_on = true;
    while (go_on) {
        errno = 0;
        const dirent* ent = ::readdir(d);
        if (ent == nullptr) {
            fail(errno);
            break;
        }
        const std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        const std::string rel = relative.empty() ? std::string(name) : fmt::format("{}/{}", relative, name);
        struct stat st {};
        if (::fstatat(own, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            fail(errno);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            go_on = visit(TreeEntry{own, name, rel, S_ISLNK(st.st_mode)});
            continue;
        }
        // Entered only as the folder it was seen as: a link swapped in since is refused here.
        const base::FileHandle inner(::openat(own, ent->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.fd() < 0) {
            fail(errno == ELOOP || errno == ENOTDIR ? ENOENT : errno);
            continue;
        }
        fail(walk_open_tree(inner.fd(), rel, [&](const TreeEntry& e) { return go_on = visit(e); }));
    }
    ::closedir(d);
    return failed;
}

PageResult<std::string> create_folder_dir(const fs::path& vault_dir, std::string_view name) {
    NUVREL_CHECK(validate_folder_path(name));
    const std::string trimmed = checked_folder_path(name);
    auto there = reach_vault_entry(vault_dir, trimmed, O_PATH);
    NUVREL_CHECK(there);
    if (there->opened.fd() >= 0) return std::unexpected(PageError::folder_exists(trimmed));
    // Each folder made in the one made or opened before it, never through a link swapped in.
    NUVREL_CHECK(make_vault_folder(vault_dir, trimmed));
    return trimmed;
}

PageResult<std::vector<RenamedPage>> rename_folder_on_disk(const fs::path& vault_dir, std::string_view old_name,
                                                           std::string_view new_name) {
    const std::string from = checked_folder_path(old_name);
    const std::string to = checked_folder_path(new_name);
    if (from == kDefaultFolder || from.starts_with(fmt::format("{}/", kDefaultFolder)))
        return std::unexpected(PageError::cannot_modify_default_folder());
    NUVREL_CHECK(validate_folder_path(old_name));
    NUVREL_CHECK(validate_folder_path(new_name));
    // Both ends opened as they are (the folder itself no link), and the rename made between the
    // folders that hold them by their names: a link swapped in on the way leads it nowhere else.
    auto src = reach_vault_entry(vault_dir, from, O_PATH, false);
    NUVREL_CHECK(src);
    struct stat st {};
    if (src->opened.fd() < 0 || ::fstat(src->opened.fd(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(PageError::folder_not_found(from));
    auto dst = reach_vault_entry(vault_dir, to, O_PATH, false);
    NUVREL_CHECK(dst);
    if (dst->opened.fd() >= 0) return std::unexpected(PageError::folder_exists(to));
    // Moving a folder into itself would detach it from the vault.
    if (same_or_inside(vault_dir / from, vault_dir / to))
        return std::unexpected(PageError::invalid_folder_name(fmt::format("cannot move a folder into itself: {}", to)));
    const auto slash = to.rfind('/');
    auto above = slash == std::string::npos ? PageResult<base::FileHandle>(base::FileHandle(
                                                  ::open(vault_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)))
                                            : make_vault_folder(vault_dir, to.substr(0, slash));
    NUVREL_CHECK(above);
    const auto failed = [] { return std::unexpected(PageError::io(base::IoError::from_errno(errno))); };
    if (above->fd() < 0) return failed();
    const std::string last = slash == std::string::npos ? to : to.substr(slash + 1);
    if (::renameat2(src->folder.fd(), src->name.c_str(), above->fd(), last.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return std::unexpected(PageError::folder_exists(to));
        // A file system that cannot refuse to replace: nothing was there a moment ago.
        if ((errno != EINVAL && errno != ENOSYS) ||
            ::renameat(src->folder.fd(), src->name.c_str(), above->fd(), last.c_str()) != 0)
            return failed();
    }

    std::vector<RenamedPage> out;
    // Walked in the folder that moved, as it is: a folder below swapped for a link is not entered.
    (void)walk_open_tree(src->opened.fd(), to, [&](const TreeEntry& e) {
        if (!is_page_file_name(e.name)) return true;
        // Read and written back as every page is, beneath the vault (a linked file only where it
        // leads to a page of this vault).
        const std::string& rel = e.relative;
        const fs::path p = vault_dir / rel;
        const PageLock lock = lock_page_file(p);
        auto loaded = load_page_file(vault_dir, rel);
        if (!loaded) return true;
        Page& page = loaded->page;
        page.meta.folder = relative_of(vault_dir, p.parent_path());
        RenamedPage rp;
        auto text = render_page_text(page.meta, page.content);
        rp.rewritten = text && replace_page_file_at(loaded->folder.fd(), loaded->name, *text).has_value();
        if (!rp.rewritten) {
            // The page moved with its folder all the same; it is still found at its new path.
            if (auto again = load_page(vault_dir, rel)) page = std::move(*again);
        }
        rp.page = std::move(page);
        out.push_back(std::move(rp));
        return true;
    });
    return out;
}

PageResult<void> delete_folder_pages(const fs::path& vault_dir, std::string_view name, std::string_view action,
                                     std::uint32_t retention_days, FolderDeletion& done, const base::Clock& clock) {
    const std::string folder = checked_folder_path(name);
    if (folder == kDefaultFolder) return std::unexpected(PageError::cannot_modify_default_folder());
    NUVREL_CHECK(validate_folder_path(name));
    // The folder opened as it is (no link) in the folder holding it, and removed from there.
    auto held = reach_vault_entry(vault_dir, folder, O_PATH, false);
    NUVREL_CHECK(held);
    struct stat st {};
    if (held->opened.fd() < 0 || ::fstat(held->opened.fd(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(PageError::folder_not_found(folder));
    const fs::path dir = vault_dir / folder;

    constexpr std::string_view kMove = "move_pages:";
    const bool trash = action == "delete_pages";
    std::string target;
    if (!trash) {
        if (!action.starts_with(kMove))
            return std::unexpected(PageError::invalid_folder_name(fmt::format("unknown action: {}", action)));
        NUVREL_CHECK(validate_folder_path(action.substr(kMove.size())));
        target = checked_folder_path(action.substr(kMove.size()));
        auto target_dir = resolve_vault_relative_path(vault_dir, target);
        NUVREL_CHECK(target_dir);
        if (same_or_inside(dir, *target_dir))
            return std::unexpected(PageError::invalid_folder_name(
                fmt::format("cannot move pages into the folder being deleted: {}", target)));
    }

    std::vector<Collected> pages;
    collect_pages(vault_dir, held->opened.fd(), folder, pages);
    for (const auto& p : pages) {
        if (trash) {
            std::string id;
            if (auto page = load_page(vault_dir, p.relative)) id = page->meta.id;
            auto entry = move_page_to_trash(vault_dir, p.relative, retention_days, clock);
            NUVREL_CHECK(entry);
            if (!id.empty()) done.trashed_ids.push_back(std::move(id));
        } else {
            auto moved = move_page_file_at(vault_dir, p.absolute, p.relative, target, clock);
            NUVREL_CHECK(moved);
            done.moved.push_back(std::move(*moved));
        }
    }
    // Only the folder that was checked goes, and only while its name still holds it.
    const base::FileHandle left(
        ::openat(held->folder.fd(), held->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (left.fd() < 0 || !same_open_file(left.fd(), held->opened.fd())) return {};
    if (const int e = empty_open_folder(left.fd()); e != 0)
        return std::unexpected(PageError::io(base::IoError::from_errno(e)));
    if (::unlinkat(held->folder.fd(), held->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return std::unexpected(PageError::io(base::IoError::from_errno(errno)));
    return {};
}

PageResult<std::vector<std::string>> collect_folder_names(const fs::path& vault_dir) {
    std::vector<std::string> list;
    const base::FileHandle root(::open(vault_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.fd() < 0) return std::unexpected(PageError::io(base::IoError::from_errno(errno)));
    NUVREL_CHECK(walk_folder_tree(root.fd(), {}, list));
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(list.size());
    for (auto& p : list) keyed.emplace_back(base::utf8::to_lower(p), std::move(p));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (auto& [k, v] : keyed) out.push_back(std::move(v));
    return out;
}

}  // namespace nuvrel::pages
