#include "pages/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "pages/log_targets.hpp"
#include "pages/vault_files.hpp"

namespace fs = std::filesystem;

namespace nuvrel::pages {

void warn_undecodable_name(std::string_view parent, std::string_view name) {
    std::string shown(parent);
    if (!shown.empty()) shown += '/';
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t start = i;
        if (base::utf8::next(name, i)) {
            shown.append(name.substr(start, i - start));
            continue;
        }
        for (std::size_t k = start; k < i; ++k) shown += fmt::format("\\x{:02X}", static_cast<unsigned char>(name[k]));
    }
    base::log::warn(kWalkLogTarget, "[pages] name is not valid UTF-8: {}", shown);
}

void walk_page_files_reference(const fs::path& vault_dir, const std::function<void(const WalkedFile&)>& visit) {
    std::error_code ec;
    const fs::path root = fs::canonical(vault_dir, ec);
    if (ec) return;

    struct Pending {
        fs::path dir;
        std::string relative;
    };
    std::vector<Pending> stack{{vault_dir, {}}};
    while (!stack.empty()) {
        Pending cur = std::move(stack.back());
        stack.pop_back();
        fs::directory_iterator it(cur.dir, fs::directory_options::skip_permission_denied, ec);
        if (ec) continue;
        std::vector<Pending> subdirs;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::directory_entry& entry = *it;
            const std::string raw = entry.path().filename().string();
            if (raw.empty() || raw.front() == '.' || raw == "_media") continue;
            // Said once per walk: a folder that is not entered hides what lies below it.
            if (!base::utf8::is_valid(raw)) warn_undecodable_name(cur.relative, raw);
            // File names that are not UTF-8 are shown with replacement characters.
            const std::string name = base::utf8::lossy(raw);
            const std::string rel = cur.relative.empty() ? name : cur.relative + "/" + name;
            std::error_code sec;
            const bool is_link = entry.is_symlink(sec);
            if (sec) continue;
            if (!is_link && entry.is_directory(sec)) {
                subdirs.push_back({entry.path(), rel});
                continue;
            }
            if (sec || !is_page_file_name(raw)) continue;
            // Only regular files: reading a FIFO or device would stall the listing. A link
            // to a folder is never entered; a link to a file counts only when the file lies
            // inside the vault, outside its dot folders.
            if (!is_link) {
                if (!entry.is_regular_file(sec) || sec) continue;
            } else {
                const fs::file_status st = entry.status(sec);
                if (sec || !fs::is_regular_file(st)) continue;
                const fs::path real = fs::canonical(entry.path(), sec);
                if (sec || !is_vault_content_path(root, real)) continue;
            }
            visit(WalkedFile{entry.path(), rel});
        }
        // Folders are visited in listing order, depth first.
        for (auto s = subdirs.rbegin(); s != subdirs.rend(); ++s) stack.push_back(std::move(*s));
    }
}

PageTree::~PageTree() {
    for (const Folder& f : folders)
        if (f.fd >= 0) ::close(f.fd);
}

PageTree::PageTree(PageTree&& other) noexcept : folders(std::move(other.folders)), files(std::move(other.files)) {
    other.folders.clear();
}

void read_page_folder(int fd, const fs::path& dir, const std::string& relative, const fs::path& root,
                      const std::function<void(std::string_view, std::string, bool)>& file,
                      const std::function<void(std::string_view, std::string)>& folder) {
    const int own = ::dup(fd);
    if (own < 0) return;
    DIR* d = ::fdopendir(own);
    if (d == nullptr) {
        ::close(own);
        return;
    }
    for (;;) {
        const dirent* ent = ::readdir(d);
        if (ent == nullptr) break;
        const std::string_view raw = ent->d_name;
        if (raw.empty() || raw.front() == '.' || raw == "_media") continue;
        // Said once per walk: a folder that is not entered hides what lies below it.
        if (!base::utf8::is_valid(raw)) warn_undecodable_name(relative, raw);
        unsigned char type = ent->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
        }
        const bool is_dir = type == DT_DIR;
        if (!is_dir && !is_page_file_name(raw)) continue;
        // File names that are not UTF-8 are shown with replacement characters.
        std::string rel = relative;
        if (!rel.empty()) rel += '/';
        if (base::utf8::is_valid(raw))
            rel += raw;
        else
            rel += base::utf8::lossy(raw);
        if (is_dir) {
            folder(raw, std::move(rel));
            continue;
        }
        // Only regular files: reading a FIFO or device would stall the listing. A link
        // to a folder is never entered; a link to a file counts only when the file lies
        // inside the vault, outside its dot folders.
        if (type == DT_LNK) {
            struct stat st {};
            if (::fstatat(fd, ent->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            std::error_code sec;
            const fs::path real = fs::canonical(dir / raw, sec);
            if (sec || !is_vault_content_path(root, real)) continue;
        } else if (type != DT_REG) {
            continue;
        }
        file(raw, std::move(rel), type == DT_LNK);
    }
    ::closedir(d);
}

// The same walk as the reference, on the system's own directory reading: no path object is
// made for a name that is not a page, and each name's kind comes from the listing itself.
PageTree walk_page_tree(const fs::path& vault_dir, std::size_t keep_open,
                        const std::function<void(const PageTree&)>& folder_read, const FolderOpened& folder_opened) {
    PageTree tree;
    std::error_code ec;
    const fs::path root = fs::canonical(vault_dir, ec);
    if (ec) return tree;

    struct Pending {
        fs::path dir;
        std::string relative;
    };
    std::vector<Pending> stack{{vault_dir, {}}};
    std::vector<Pending> subdirs;
    while (!stack.empty()) {
        Pending cur = std::move(stack.back());
        stack.pop_back();
        const int fd = ::open(cur.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        const auto folder = static_cast<std::uint32_t>(tree.folders.size());
        tree.folders.push_back({cur.dir, -1});
        if (folder_opened) folder_opened(folder, cur.relative, fd);
        subdirs.clear();
        read_page_folder(
            fd, cur.dir, cur.relative, root,
            [&](std::string_view name, std::string rel, bool link) {
                tree.files.push_back({folder, std::string(name), std::move(rel), link});
            },
            [&](std::string_view name, std::string rel) {
                subdirs.push_back({cur.dir / name, std::move(rel)});
            });
        if (tree.folders.size() <= keep_open)
            tree.folders.back().fd = fd;
        else
            ::close(fd);
        if (folder_read) folder_read(tree);
        // Folders are visited in listing order, depth first.
        for (auto s = subdirs.rbegin(); s != subdirs.rend(); ++s) stack.push_back(std::move(*s));
    }
    return tree;
}

void walk_page_files(const fs::path& vault_dir, const std::function<void(const WalkedFile&)>& visit) {
    const PageTree tree = walk_page_tree(vault_dir);
    for (const auto& f : tree.files) visit(WalkedFile{tree.absolute(f), f.relative});
}

std::optional<std::string> read_walked_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string text;
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) {
                if (base::utf8::is_valid(text)) out = std::move(text);
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

}  // namespace nuvrel::pages
