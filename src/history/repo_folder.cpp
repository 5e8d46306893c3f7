/*
 * Handles a repository folder as plain files: testing for it, deleting, renaming and copying it,
 * and putting a set-aside copy back. The file helpers use the non-throwing std::filesystem
 * overloads for the operations themselves and turn an error code into text with os_text. Only
 * repository_has_history opens the folder as a repository, to tell whether it holds anything worth
 * keeping.
 */
#include "history/repo_folder.hpp"

#include "base/io_error.hpp"
#include "history/git_raii.hpp"

namespace nuvrel::history::detail {

namespace fs = std::filesystem;

std::string os_text(const std::error_code& ec) {
    // On POSIX both categories carry errno values, so both can be worded by IoError; a code from
    // another category keeps its own message.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return base::IoError::from_errno(ec.value()).to_string();
    return ec.message();
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    // A path whose status cannot be read, for lack of permission for instance, counts as missing
    // too.
    return !ec && st.type() != fs::file_type::not_found;
}

std::expected<void, std::string> remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) return std::unexpected(os_text(ec));
    return {};
}

std::expected<void, std::string> rename_path(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(os_text(ec));
    return {};
}

namespace {

// Loose objects and pack files; the text files beside them (info/) may be rewritten in place.
bool is_object_file(const fs::path& rel) {
    // Decides by the leading parts of the relative path: "objects/pack/a.pack" qualifies,
    // "objects/info/packs" and "refs/heads/main" do not.
    auto it = rel.begin();
    if (it == rel.end() || *it != "objects") return false;
    ++it;
    return it != rel.end() && *it != "info";
}

}  // namespace

std::expected<void, std::string> copy_repository(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directory(to, from, ec);
    if (ec) return std::unexpected(os_text(ec));
    fs::recursive_directory_iterator it(from, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // The iterator gives a folder before its contents, so the parent of each target has been
        // handled by the time it is needed.
        const fs::path rel = it->path().lexically_relative(from);
        const fs::path target = to / rel;
        const auto type = it->symlink_status(ec).type();
        if (ec) break;
        if (type == fs::file_type::directory) {
            fs::create_directory(target, it->path(), ec);
        } else if (type == fs::file_type::symlink) {
            // The link itself is copied, and the iterator does not descend into linked folders, so
            // nothing outside `from` is pulled in.
            fs::copy_symlink(it->path(), target, ec);
        } else if (type == fs::file_type::regular) {
            if (is_object_file(rel)) {
                fs::create_hard_link(it->path(), target, ec);
                if (!ec) continue;
                ec.clear();
            }
            fs::copy_file(it->path(), target, ec);
        }
        // Sockets and pipes have no place in a repository; they are left out.
    }
    if (ec) return std::unexpected(os_text(ec));
    return {};
}

std::expected<void, std::string> put_back_old_repository(const fs::path& vault) {
    const fs::path git_dir = vault / kGitDir;
    // A folder cannot be renamed onto one that has contents, so the current ".git" goes first.
    // Call this only while ".git.old" exists, as that is not checked before the deletion.
    if (path_exists(git_dir))
        if (auto r = remove_tree(git_dir); !r) return r;
    return rename_path(vault / kOldGitDir, git_dir);
}

bool repository_has_history(const fs::path& vault) {
    auto repo = open_vault_repo(vault);
    // A folder that does not open as a repository counts as having no history;
    // undo_interrupted_reset deletes ".git" on that answer.
    if (!repo) return false;
    git_object* head = nullptr;
    if (git_revparse_single(&head, repo->get(), "HEAD^{commit}") == 0) {
        git_object_free(head);
        return true;
    }
    // HEAD may name a branch without commits while other references exist; finding a single one is
    // enough.
    git_reference_iterator* raw = nullptr;
    if (git_reference_iterator_new(&raw, repo->get()) != 0) return false;
    RefIterator iter{raw};
    git_reference* ref = nullptr;
    if (git_reference_next(&ref, iter.get()) != 0) return false;
    git_reference_free(ref);
    return true;
}

}  // namespace nuvrel::history::detail
