#include "pages/vault_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "pages/page_lock.hpp"
#include "pages/translit.hpp"
#include "platform/file_flush.hpp"
#include "platform/file_ring.hpp"
#include "platform/open_without_links.hpp"

namespace fs = std::filesystem;

namespace nuvrel::pages {
namespace {

constexpr std::size_t kMaxSlug = 60;
constexpr unsigned kMaxNameCounter = 10000;

std::expected<std::string, base::IoError> read_text_file(int fd) {
    auto out = base::read_to_end(fd);
    NUVREL_CHECK(out);
    if (!base::utf8::is_valid(*out)) return std::unexpected(base::IoError::other("stream did not contain valid UTF-8"));
    return out;
}

// Splits on a separator, keeping empty pieces.
std::vector<std::string_view> split(std::string_view s, std::string_view seps) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t p = s.find_first_of(seps, start);
        if (p == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

}  // namespace

bool is_vault_content_path(const fs::path& root, const fs::path& real) {
    auto r = root.begin();
    auto t = real.begin();
    for (; r != root.end(); ++r, ++t) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
        if (t == real.end() || *r != *t) return false;
    }
    // Every folder on the way must not be a dot folder; the last name only when it is one.
    for (; t != real.end(); ++t) {
        const std::string& part = t->native();
        if (part.empty() || part.front() != '.') continue;
        if (std::next(t) != real.end()) return false;
        std::error_code ec;
        return !fs::is_directory(real, ec);
    }
    return true;
}

bool has_control_character(std::string_view text) noexcept {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

std::string slug_form(std::string_view title) {
    std::string slug;
    const auto put = [&slug](char c) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            slug.push_back(c);
        else if (c >= 'A' && c <= 'Z')
            slug.push_back(static_cast<char>(c - 'A' + 'a'));
        else if (!slug.empty() && slug.back() != '-')
            slug.push_back('-');
    };
    for (std::size_t i = 0; i < title.size();) {
        const auto cp = base::utf8::next(title, i);
        if (cp && *cp < 0x80) {
            put(static_cast<char>(*cp));
            continue;
        }
        const auto t = cp ? transliterate(*cp) : std::nullopt;
        if (!t) {
            put('-');
            continue;
        }
        for (char c : *t) put(c);
    }
    if (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug;
}

std::string slugify_title(std::string_view title) {
    std::string slug = slug_form(title);
    if (slug.size() > kMaxSlug) {
        slug.resize(kMaxSlug);
        // A cut just after a word would leave the hyphen before the next one.
        if (slug.back() == '-') slug.pop_back();
    }
    return slug;
}

std::string page_file_name(std::string_view title, const UtcDateTime& created) {
    return created.format("%Y-%m-%d-%H%M%S") + "-" + slugify_title(title) + ".md";
}

bool is_page_file_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "md";
}

PageResult<void> validate_folder_path(std::string_view folder) {
    const std::string_view t = base::utf8::trim(folder);
    if (t.empty()) return std::unexpected(PageError::invalid_folder_name("path cannot be empty"));
    if (t.find('\\') != std::string_view::npos || t.front() == '/' || t.back() == '/' ||
        t.find("//") != std::string_view::npos || has_control_character(t))
        return std::unexpected(PageError::invalid_folder_name(fmt::format("invalid folder path: {}", t)));
    for (std::string_view seg : split(t, "/")) {
        seg = base::utf8::trim(seg);
        // Every walk passes over "_media", so a page in it would never be listed again.
        if (seg.empty() || seg.front() == '.' || seg == "_media")
            return std::unexpected(PageError::invalid_folder_name(fmt::format("invalid segment in path: {}", seg)));
    }
    return {};
}

std::string checked_folder_path(std::string_view folder) {
    std::string out;
    bool first = true;
    for (std::string_view seg : split(base::utf8::trim(folder), "/")) {
        if (!first) out += '/';
        out += base::utf8::trim(seg);
        first = false;
    }
    return out;
}

namespace {

bool has_plain_names(std::string_view relative) {
    if (relative.empty() || relative.find('\\') != std::string_view::npos || has_control_character(relative))
        return false;
    for (std::string_view seg : split(relative, "/"))
        if (seg.empty() || seg.front() == '.') return false;
    return true;
}

}  // namespace

namespace {

// The last vault folder this thread reached through a link: its folder is opened first and the
// path taken below it, instead of the whole path refused for that link every time.
std::string& linked_vault() {
    thread_local std::string linked;
    return linked;
}

// Joined as `vault_dir / relative` would, without splitting either into parts; valid until the
// thread's next call.
const char* joined_path(const fs::path& vault_dir, std::string_view relative) {
    thread_local std::string target;
    target = vault_dir.native();
    if (!target.ends_with('/')) target += '/';
    target += relative;
    return target.c_str();
}

bool plain_vault_path(const fs::path& vault_dir, std::string_view relative) {
    return !vault_dir.empty() && has_plain_names(relative);
}

}  // namespace

base::FileHandle open_plain_vault_path(const fs::path& vault_dir, std::string_view relative, int flags) {
    if (!plain_vault_path(vault_dir, relative)) return base::FileHandle();
    const bool linked = vault_dir.native() == linked_vault();
    if (!linked) {
        const int fd = platform::open_without_links(AT_FDCWD, joined_path(vault_dir, relative), flags, false);
        if (fd >= 0 || errno != ELOOP) return base::FileHandle(fd);
    }
    const std::string rel(relative);
    const base::FileHandle dir(::open(vault_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd() < 0) return base::FileHandle();
    base::FileHandle file(platform::open_without_links(dir.fd(), rel.c_str(), flags, true));
    if (file.fd() >= 0 && !linked) linked_vault() = vault_dir.native();
    return file;
}

namespace {

// A vault reached through a link takes the ordinary calls: its open is two.
base::FileHandle open_plain_in_one_call(const fs::path& vault_dir, std::string_view relative, int flags) {
    if (!plain_vault_path(vault_dir, relative) || vault_dir.native() == linked_vault() ||
        !platform::has_open_without_links())
        return base::FileHandle();
    return base::FileHandle(platform::open_without_links(AT_FDCWD, joined_path(vault_dir, relative), flags, false));
}

}  // namespace

std::optional<std::string_view> read_plain_vault_file(const fs::path& vault_dir, std::string_view relative,
                                                      base::FileStamp* stamp) {
    // One file alone costs less through the ordinary calls than through the thread's queue.
    constexpr std::size_t kShortFile = 64 * 1024;
    const base::FileHandle fd = open_plain_in_one_call(vault_dir, relative, O_RDONLY | O_NONBLOCK | O_NOATIME);
    struct stat st {};
    // Only a regular file is read: a FIFO's bytes are left to whoever waits for them.
    if (fd.fd() < 0 || ::fstat(fd.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kShortFile);
    // Fewer bytes than asked for from a regular file's start are all it holds.
    const ssize_t n = ::read(fd.fd(), buffer.get(), kShortFile);
    if (n <= 0 || static_cast<std::size_t>(n) >= kShortFile) return std::nullopt;
    if (stamp) *stamp = base::file_stamp_of(st);
    return std::string_view(buffer.get(), static_cast<std::size_t>(n));
}

std::optional<base::FileStamp> stamp_plain_vault_file(const fs::path& vault_dir, std::string_view relative) {
    const base::FileHandle fd = open_plain_in_one_call(vault_dir, relative, O_PATH);
    struct stat st {};
    if (fd.fd() < 0 || ::fstat(fd.fd(), &st) != 0) return std::nullopt;
    return base::file_stamp_of(st);
}

namespace {

bool has_dot_dot(std::string_view relative) {
    for (std::string_view seg : split(relative, "/\\"))
        if (seg == "..") return true;
    return false;
}

// Where no link lies on the way: the folder and the last name in it, each opened in one call.
std::optional<VaultEntry> reach_plain_vault_entry(const fs::path& vault_dir, std::string_view relative, int flags,
                                                  bool follow_last) {
    if (!plain_vault_path(vault_dir, relative) || !platform::has_open_without_links()) return std::nullopt;
    const std::size_t cut = relative.rfind('/');
    const std::string_view parent = cut == std::string_view::npos ? std::string_view() : relative.substr(0, cut);
    VaultEntry out;
    out.name = std::string(cut == std::string_view::npos ? relative : relative.substr(cut + 1));
    out.folder = base::FileHandle(
        platform::open_without_links(AT_FDCWD, joined_path(vault_dir, parent), O_PATH | O_DIRECTORY, false));
    if (out.folder.fd() < 0) return std::nullopt;
    const int how = follow_last ? flags : flags | O_NOFOLLOW;
    out.opened = base::FileHandle(platform::open_without_links(out.folder.fd(), out.name.c_str(), how, true));
    if (out.opened.fd() >= 0) return out;
    if (errno != ENOENT) return std::nullopt;
    out.missing.push_back(out.name);
    return out;
}

// The real location's names reached, as is_vault_content_path judges them: no dot folder on the
// way, nor at the end.
bool vault_content_names(const std::vector<std::string>& real, const base::FileHandle& opened) {
    for (std::size_t i = 0; i < real.size(); ++i) {
        if (real[i].front() != '.') continue;
        if (i + 1 < real.size()) return false;
        struct stat st {};
        return opened.fd() < 0 || ::fstat(opened.fd(), &st) != 0 || !S_ISDIR(st.st_mode);
    }
    return true;
}

// The real path of an open folder, for the links that name it whole.
std::string open_folder_path(int fd) {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    std::error_code ec;
    const fs::path real = fs::read_symlink(self, ec);
    return ec ? std::string() : real.native();
}

}  // namespace

PageResult<VaultEntry> reach_vault_entry(const fs::path& vault_dir, std::string_view relative, int flags,
                                         bool follow_last) {
    const auto not_found = [&] { return std::unexpected(PageError::page_not_found(std::string(relative))); };
    if (has_control_character(relative) || relative.starts_with('/') || has_dot_dot(relative)) return not_found();
    if (auto plain = reach_plain_vault_entry(vault_dir, relative, flags, follow_last)) return std::move(*plain);
    const base::FileHandle root(::open(vault_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.fd() < 0) return std::unexpected(PageError::io(base::IoError::from_errno(errno)));
    auto r = platform::reach_beneath(root.fd(), open_folder_path(root.fd()), relative, flags, platform::Links::followed,
                                     follow_last);
    VaultEntry out;
    if (r.error == ENOTDIR) {
        out.blocked = ENOTDIR;
        return out;
    }
    if (r.error == EXDEV || r.error == ELOOP || r.error == ENOENT) return not_found();
    if (r.error != 0) return std::unexpected(PageError::io(base::IoError::from_errno(r.error)));
    if (!vault_content_names(r.real, r.entry)) return not_found();
    out.folder = std::move(r.folder);
    out.opened = std::move(r.entry);
    if (!r.real.empty()) out.name = r.real.back();
    out.missing.assign(r.real.end() - static_cast<std::ptrdiff_t>(r.missing), r.real.end());
    return out;
}

PageResult<base::FileHandle> make_vault_folder(const fs::path& vault_dir, std::string_view relative) {
    auto entry = reach_vault_entry(vault_dir, relative, O_PATH | O_DIRECTORY);
    NUVREL_CHECK(entry);
    const auto failed = [](int e) { return std::unexpected(PageError::io(base::IoError::from_errno(e))); };
    if (entry->blocked) return failed(entry->blocked);
    if (entry->opened.fd() >= 0) return std::move(entry->opened);
    base::FileHandle at = std::move(entry->folder);
    for (const std::string& name : entry->missing) {
        if (::mkdirat(at.fd(), name.c_str(), 0777) != 0 && errno != EEXIST) return failed(errno);
        at = base::FileHandle(::openat(at.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (at.fd() < 0) return failed(errno);
    }
    return at;
}

bool same_open_file(int a, int b) noexcept {
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

PageResult<fs::path> resolve_vault_relative_path(const fs::path& vault_dir, std::string_view relative) {
    if (open_plain_vault_path(vault_dir, relative, O_PATH).fd() < 0)
        NUVREL_CHECK(reach_vault_entry(vault_dir, relative, O_PATH));
    return vault_dir / fs::path(std::string(relative));
}

PageResult<fs::path> resolve_vault_relative_path_reference(const fs::path& vault_dir, std::string_view relative) {
    const auto not_found = [&] { return std::unexpected(PageError::page_not_found(std::string(relative))); };
    // A NUL would cut the name short in every system call.
    if (has_control_character(relative)) return not_found();
    for (std::string_view seg : split(relative, "/\\"))
        if (seg == "..") return not_found();
    const fs::path target = vault_dir / fs::path(std::string(relative));

    std::error_code ec;
    const fs::path root = fs::canonical(vault_dir, ec);
    if (ec) return std::unexpected(PageError::io(ec));

    fs::path resolved;
    if (fs::exists(target, ec)) {
        resolved = fs::canonical(target, ec);
        if (ec) return std::unexpected(PageError::io(ec));
    } else {
        // A link that leads nowhere could be written through to anywhere.
        const auto dangling = [&](const fs::path& p) { return fs::is_symlink(fs::symlink_status(p, ec)); };
        if (dangling(target) || !target.has_filename() || !target.has_parent_path()) return not_found();
        std::vector<fs::path> missing{target.filename()};
        fs::path up = target.parent_path();
        for (;;) {
            if (up.empty()) return not_found();
            if (fs::exists(up, ec)) break;
            if (dangling(up)) return not_found();
            if (!up.has_filename() || up.parent_path() == up) return not_found();
            missing.push_back(up.filename());
            up = up.parent_path();
        }
        resolved = fs::canonical(up, ec);
        if (ec) return std::unexpected(PageError::io(ec));
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
    }
    if (!is_vault_content_path(root, resolved)) return not_found();
    return target;
}

PageResult<void> replace_page_file(const fs::path& target, std::string_view text) {
    auto staged = base::StagedFile::write(target, base::as_bytes(text), base::NewFileMode::ordinary);
    NUVREL_CHECK_MAP(staged, PageError::io);
    NUVREL_CHECK_MAP(staged->take_name(target), PageError::io);
    return {};
}

PageResult<void> replace_page_file_at(int folder_fd, std::string_view name, std::string_view text) {
    auto staged = base::StagedFile::write_at(folder_fd, name, base::as_bytes(text), base::NewFileMode::ordinary);
    NUVREL_CHECK_MAP(staged, PageError::io);
    NUVREL_CHECK_MAP(staged->take_name(std::string(name)), PageError::io);
    return {};
}

void FolderFlushes::add(const fs::path& folder) {
    folders_.insert(folder.native());
}

PageResult<void> FolderFlushes::flush(platform::FileFlushBatch* batch) {
    PageResult<void> out;
    const auto failed = [&out](int e) {
        if (out) out = std::unexpected(PageError::io(base::IoError::from_errno(e)));
    };
    // Each folder by its own flush, all of them at once.
    std::vector<base::FileHandle> open;
    std::vector<int> fds;
    open.reserve(folders_.size());
    fds.reserve(folders_.size());
    for (const auto& folder : folders_) {
        base::FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd() < 0) {
            failed(errno);
            continue;
        }
        fds.push_back(dir.fd());
        open.push_back(std::move(dir));
    }
    folders_.clear();
    if (fds.empty()) return out;
    std::optional<platform::FileFlushBatch> own;
    if (batch == nullptr) batch = &own.emplace();
    std::vector<int> flushed(fds.size(), 0);
    batch->flush(fds, flushed);
    // Some file systems cannot flush a folder; the change in it has happened all the same.
    for (const int e : flushed)
        if (e != 0 && e != EINVAL && e != ENOTSUP) failed(e);
    return out;
}

PageResult<fs::path> take_free_page_name(base::StagedFile& staged, const fs::path& folder, std::string_view name,
                                         FolderFlushes* flushes) {
    using Flush = base::StagedFile::FolderFlush;
    const std::string first(name);
    const std::string stem = first.ends_with(".md") ? first.substr(0, first.size() - 3) : first;
    std::string candidate = first;
    for (unsigned n = 2;; ++n) {
        fs::path target = folder / candidate;
        auto placed = staged.take_free_name(target, flushes ? Flush::by_caller : Flush::now);
        if (placed) {
            if (flushes) flushes->add(folder);
            return target;
        }
        if (placed.error().os_code != EEXIST) return std::unexpected(PageError::io(placed.error()));
        // Only an entry of that name moves the counter on; when none is there, every further
        // name would be refused the same way.
        struct stat st {};
        if (n > kMaxNameCounter || ::fstatat(staged.folder_fd(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(PageError::io(base::IoError::from_errno(EEXIST)));
        candidate = fmt::format("{}-{}.md", stem, n);
    }
}

NewPageFolders::NewPageFolders() = default;
NewPageFolders::~NewPageFolders() = default;

PageResult<NewPageFolders::Folder*> NewPageFolders::resolve(const fs::path& vault_dir, const std::string& folder) {
    if (vault_dir != vault_) {
        folders_.clear();
        vault_ = vault_dir;
    }
    if (auto it = folders_.find(folder); it != folders_.end()) return &it->second;
    auto dir = resolve_vault_relative_path(vault_dir, folder);
    NUVREL_CHECK(dir);
    return &folders_.emplace(folder, Folder{std::move(*dir), base::FileHandle(), {}}).first->second;
}

PageResult<void> NewPageFolders::make(Folder& folder) {
    if (folder.open.fd() >= 0) return {};
    // The folders about to be made, each a new name in the folder above it.
    std::vector<fs::path> missing;
    struct stat st {};
    for (fs::path at = folder.dir; at.has_relative_path() && ::lstat(at.c_str(), &st) != 0 && errno == ENOENT;
         at = at.parent_path())
        missing.push_back(at);
    std::error_code ec;
    fs::create_directories(folder.dir, ec);
    if (ec) return std::unexpected(PageError::io(ec));
    for (const auto& made : missing)
        if (std::find(folder.made_in.begin(), folder.made_in.end(), made.parent_path()) == folder.made_in.end())
            folder.made_in.push_back(made.parent_path());
    // Only a handle on the folder for the calls made in it: no right to read it is needed.
    // Without one, the pages go by the folder's path.
    folder.open = base::FileHandle(::open(folder.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return {};
}

namespace {

// The folder's new names, and those of the folders made on its way, left to the run's flush.
void leave_flushes(FolderFlushes& flushes, const NewPageFolders::Folder& folder) {
    flushes.add(folder.dir);
    for (const auto& above : folder.made_in) flushes.add(above);
}

// Gives a flushed unnamed file the first free name, as take_free_page_name does. `gone` is set,
// and nothing returned, when the link found no such file or folder (the folder went away, or
// there is no /proc to link through): the caller goes the staged way.
PageResult<fs::path> link_free_page_name(base::UnnamedFile& file, NewPageFolders::Folder& folder, std::string_view name,
                                         FolderFlushes* flushes, bool& gone) {
    const int fd = folder.open.fd();
    const std::string first(name);
    const std::string stem = first.ends_with(".md") ? first.substr(0, first.size() - 3) : first;
    std::string candidate = first;
    for (unsigned n = 2;; ++n) {
        auto placed = file.take_free_name(fd, candidate.c_str());
        if (placed) {
            if (flushes) {
                leave_flushes(*flushes, folder);
            } else if (auto r = base::flush_folder(folder.dir); !r) {
                return std::unexpected(PageError::io(r.error()));
            }
            return folder.dir / candidate;
        }
        if (placed.error().os_code == ENOENT) {
            gone = true;
            return std::unexpected(PageError::io(placed.error()));
        }
        if (placed.error().os_code != EEXIST) return std::unexpected(PageError::io(placed.error()));
        // Only an entry of that name moves the counter on.
        struct stat st {};
        if (n > kMaxNameCounter || ::fstatat(fd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(PageError::io(base::IoError::from_errno(EEXIST)));
        candidate = fmt::format("{}-{}.md", stem, n);
    }
}

bool no_unnamed_file_here(int code) {
    return code == EOPNOTSUPP || code == EISDIR || code == EINVAL;
}

// Where an unnamed file could not be made or linked, the staged way decides: a file system
// without unnamed files (or no /proc to link through) is given no more of them; otherwise the
// folder may have gone since it was made, and is made again, as every page's write did before.
PageResult<fs::path> stage_instead(NewPageFolders& folders, NewPageFolders::Folder& folder, std::string_view name,
                                   std::string_view text, FolderFlushes* flushes, int refused) {
    if (no_unnamed_file_here(refused) || ::access("/proc/self/fd", F_OK) != 0) {
        folders.unnamed_files = false;
    } else {
        folder.open = base::FileHandle();
        NUVREL_CHECK(folders.make(folder));
    }
    if (flushes) leave_flushes(*flushes, folder);
    return write_new_page_file(folder.dir, name, text, flushes);
}

// write_new_page_file in a folder of the run, the file linked in where it can be.
PageResult<fs::path> write_new_page_file_in(NewPageFolders& folders, NewPageFolders::Folder& folder,
                                            std::string_view name, std::string_view text, FolderFlushes* flushes) {
    const int fd = folder.open.fd();
    if (!folders.unnamed_files || fd < 0) {
        if (flushes) leave_flushes(*flushes, folder);
        return write_new_page_file(folder.dir, name, text, flushes);
    }
    auto file = base::UnnamedFile::create(fd, base::NewFileMode::ordinary);
    if (!file) return stage_instead(folders, folder, name, text, flushes, file.error().os_code);
    NUVREL_CHECK_MAP(file->write_all(base::as_bytes(text)), PageError::io);
    NUVREL_CHECK_MAP(file->flush(), PageError::io);
    bool gone = false;
    auto placed = link_free_page_name(*file, folder, name, flushes, gone);
    if (gone) return stage_instead(folders, folder, name, text, flushes, ENOENT);
    return placed;
}

}  // namespace

PageResult<fs::path> write_new_page_file(const fs::path& folder, std::string_view name, std::string_view text,
                                         FolderFlushes* flushes) {
    // Written and flushed once, then offered to one name after another.
    auto staged =
        base::StagedFile::write(folder / std::string(name), base::as_bytes(text), base::NewFileMode::ordinary);
    NUVREL_CHECK_MAP(staged, PageError::io);
    return take_free_page_name(*staged, folder, name, flushes);
}

PageResult<fs::path> write_new_page_file_at(int folder_fd, const fs::path& folder, std::string_view name,
                                            std::string_view text, FolderFlushes* flushes) {
    auto staged = base::StagedFile::write_at(folder_fd, name, base::as_bytes(text), base::NewFileMode::ordinary);
    NUVREL_CHECK_MAP(staged, PageError::io);
    return take_free_page_name(*staged, folder, name, flushes);
}

PageResult<Page> create_new_page(const fs::path& vault_dir, std::string_view title, std::string_view folder,
                                 std::string_view body, bool encrypted, const base::Clock& clock) {
    return create_new_page(vault_dir, title, folder, body, NewPageFlags{encrypted, false}, clock);
}

namespace {

// A new page up to its file: its front matter and text rendered, its folder checked and made.
struct NewPageParts {
    PageMeta meta;
    std::string first;  // the name it asks for
    std::string text;
    NewPageFolders::Folder* held = nullptr;  // with the run's folders
    fs::path dir;                            // without them
    base::FileHandle open;                   // the folder `dir` leads to, made
};

PageResult<NewPageParts> new_page_parts(const fs::path& vault_dir, std::string_view title,
                                        std::string_view folder_given, std::string_view body, const NewPageFlags& flags,
                                        const base::Clock& clock) {
    const UtcDateTime now = UtcDateTime::now(clock);
    auto id = base::random_uuid_v4();
    NUVREL_CHECK_MAP(id, PageError::io);
    NewPageParts parts;
    parts.first = page_file_name(title, now);

    NUVREL_CHECK(validate_folder_path(folder_given));
    const std::string folder = checked_folder_path(folder_given);
    if (flags.folders) {
        auto f = flags.folders->resolve(vault_dir, folder);
        NUVREL_CHECK(f);
        parts.held = *f;
    } else {
        parts.dir = vault_dir / folder;
    }

    PageMeta& meta = parts.meta;
    meta.id = std::move(*id);
    meta.title = std::string(title);
    meta.created_at = now;
    meta.updated_at = now;
    meta.folder = folder;
    meta.encrypted = flags.encrypted;
    meta.auto_encrypted = flags.encrypted && flags.auto_encrypted;
    meta.tags = flags.tags;
    // Rendered first, so a page that cannot be written leaves no new folder behind.
    auto text = render_page_text(meta, body);
    NUVREL_CHECK(text);
    parts.text = std::move(*text);
    if (parts.held) {
        NUVREL_CHECK(flags.folders->make(*parts.held));
    } else {
        auto open = make_vault_folder(vault_dir, folder);
        NUVREL_CHECK(open);
        parts.open = std::move(*open);
    }
    return parts;
}

}  // namespace

PageResult<Page> create_new_page(const fs::path& vault_dir, std::string_view title, std::string_view folder_given,
                                 std::string_view body, NewPageFlags flags, const base::Clock& clock) {
    auto parts = new_page_parts(vault_dir, title, folder_given, body, flags, clock);
    NUVREL_CHECK(parts);
    // Never over another file, so two pages created at once never replace each other.
    auto target =
        parts->held
            ? write_new_page_file_in(*flags.folders, *parts->held, parts->first, parts->text, flags.folder_flushes)
            : write_new_page_file_at(parts->open.fd(), parts->dir, parts->first, parts->text, flags.folder_flushes);
    NUVREL_CHECK(target);
    std::string path = parts->meta.folder + "/" + target->filename().string();
    return Page{std::move(parts->meta), std::string(body), std::move(path)};
}

PageResult<std::optional<UnplacedPage>> write_unplaced_page(const fs::path& vault_dir, std::string_view title,
                                                            std::string_view folder, std::string_view body,
                                                            NewPageFolders& folders, const base::Clock& clock) {
    auto parts = new_page_parts(vault_dir, title, folder, body, NewPageFlags{.folders = &folders}, clock);
    NUVREL_CHECK(parts);
    NewPageFolders::Folder& held = *parts->held;
    if (!folders.unnamed_files || held.open.fd() < 0) return std::nullopt;
    auto file = base::UnnamedFile::create(held.open.fd(), base::NewFileMode::ordinary);
    if (!file) {
        if (no_unnamed_file_here(file.error().os_code)) folders.unnamed_files = false;
        // Else the folder may have gone since it was made: create_new_page makes it again.
        return std::nullopt;
    }
    NUVREL_CHECK_MAP(file->write_all(base::as_bytes(parts->text)), PageError::io);
    return UnplacedPage{Page{std::move(parts->meta), std::string(body), {}}, &held, std::move(parts->first),
                        std::move(parts->text), std::move(*file)};
}

void start_unplaced_flushes(std::span<const UnplacedPage> pages, platform::FileFlushBatch& batch) {
    std::vector<int> fds;
    fds.reserve(pages.size());
    for (const auto& p : pages) fds.push_back(p.file ? p.file->fd() : -1);
    batch.start(fds, platform::FileFlushBatch::Flush::data);
}

std::vector<int> finish_unplaced_flushes(std::span<const UnplacedPage> pages, platform::FileFlushBatch& batch) {
    std::vector<int> out(pages.size(), 0);
    batch.finish(out);
    return out;
}

PageResult<Page> place_unplaced_page(NewPageFolders& folders, UnplacedPage& page, FolderFlushes* flushes) {
    if (!page.file) return std::unexpected(PageError::io(base::IoError::from_errno(EBADF)));
    bool gone = false;
    auto placed = link_free_page_name(*page.file, *page.folder, page.name, flushes, gone);
    if (gone) placed = stage_instead(folders, *page.folder, page.name, page.text, flushes, ENOENT);
    NUVREL_CHECK(placed);
    page.page.path = page.page.meta.folder + "/" + placed->filename().string();
    return std::move(page.page);
}

PageResult<Page> set_page_tags(const fs::path& vault_dir, std::string_view relative,
                               const std::vector<std::string>& tags, const base::Clock& clock) {
    auto target = resolve_vault_relative_path(vault_dir, relative);
    NUVREL_CHECK(target);
    const PageLock lock = lock_page_file(*target);
    // Read from what was opened and written back into the folder it was read from.
    auto entry = reach_vault_entry(vault_dir, relative, O_RDONLY | O_NONBLOCK);
    NUVREL_CHECK(entry);
    if (entry->opened.fd() < 0) return std::unexpected(PageError::page_not_found(std::string(relative)));
    auto text = read_text_file(entry->opened.fd());
    NUVREL_CHECK_MAP(text, PageError::io);
    auto parsed = parse_page_text(*text);
    NUVREL_CHECK(parsed);
    parsed->meta.tags = tags;
    parsed->meta.updated_at = UtcDateTime::now(clock);
    auto out = render_page_text(parsed->meta, parsed->body);
    NUVREL_CHECK(out);
    NUVREL_CHECK(replace_page_file_at(entry->folder.fd(), entry->name, *out));
    return Page{std::move(parsed->meta), std::move(parsed->body), std::string(relative)};
}

}  // namespace nuvrel::pages
