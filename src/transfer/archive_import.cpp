/*
 * Imports a zip of notes by unpacking it into a locked temporary folder and handing that folder to
 * the markdown import. Extraction checks the entry count and the declared sizes first, then copies
 * entry by entry, holding each to its declared size. Small owner types close descriptors, archive
 * and entries on every return path, and the work folder deletes itself when the import ends,
 * whether it succeeded or not. The libzip functions are reached through zip_library(), whose
 * problem text has to be empty before they are used.
 */
#include "transfer/archive_import.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/secret.hpp"
#include "platform/paths.hpp"
#include "transfer/zip_library.hpp"

namespace fs = std::filesystem;

namespace nuvrel::transfer {
namespace archive_import_detail {
namespace {

using pages::PageError;

// Callers pass errno within the return expression, so it is read before the destructors close
// descriptors and possibly change it.
PageError os_error(int e) {
    return PageError::io(base::IoError::from_errno(e));
}

// Serves both the check of the declared total and the check while an entry is being copied.
PageError limit_error() {
    return PageError::io(
        base::IoError::other(fmt::format("archive exceeds the {} byte import limit", kZipImportByteLimit)));
}

// Sole owner of a file descriptor, with -1 for none. Closing matters beyond freeing the number: a
// flock taken through the descriptor ends with it.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Descriptor& operator=(Descriptor&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.release();
        }
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    // Gives the descriptor up without closing it; the caller must then see to that.
    int release() noexcept {
        const int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// zip_discard frees the archive without writing anything back, which suits one opened only for
// reading.
struct ArchiveCloser {
    zip_t* za;
    ~ArchiveCloser() { zip_library().zip_discard(za); }
};
// Made inside the loop, so an entry is closed at the end of its turn, also on continue, and before
// the archive itself.
struct EntryCloser {
    zip_file_t* zf;
    ~EntryCloser() { zip_library().zip_fclose(zf); }
};

// The entry name as a path below the extraction folder, or none when it is absolute, has a
// drive prefix, climbs out with "..", or names nothing. Both separators count.
std::optional<std::string> safe_entry_path(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
    std::vector<std::string_view> parts;
    bool first = true;
    // The bound includes name.size() so that an empty last part ends the loop normally: "a/"
    // yields "a", then "", which is skipped.
    for (std::size_t i = 0; i <= name.size();) {
        std::size_t e = name.find_first_of("/\\", i);
        if (e == std::string_view::npos) e = name.size();
        const std::string_view c = name.substr(i, e - i);
        i = e + 1;
        // Only the first part can be a drive: "C:\x" is refused, but "a/C:/x" is kept.
        if (first && c.size() >= 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z')))
            return std::nullopt;
        first = false;
        if (c.empty() || c == ".") continue;
        // Resolved against the parts so far: "a/../b" becomes "b", while "a/../../b" is refused
        // because nothing is left to remove.
        if (c == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(c);
    }
    // Names such as "." or "a/.." end up here, as they would mean the extraction folder itself.
    if (parts.empty()) return std::nullopt;
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // Parts are joined with '/', so "a\b" comes out as "a/b".
        if (k) out += '/';
        out += parts[k];
    }
    return out;
}

pages::PageResult<void> copy_entry(zip_file_t* zf, const fs::path& out, std::uint64_t cap) {
    std::error_code ec;
    // An archive need not list its folders, so a file's parents are made here.
    fs::create_directories(out.parent_path(), ec);
    if (ec) return std::unexpected(PageError::io(ec));
    auto file = base::create_private_file(out);
    NUVREL_CHECK_MAP(file, PageError::io);
    base::SecretBytes buf(65536);
    std::uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = zip_library().zip_fread(zf, buf.data(), buf.size());
        if (n < 0)
            return std::unexpected(PageError::io(
                base::IoError::other("zip entry error: " + std::string(zip_library().zip_file_strerror(zf)))));
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // Tested before the write, so no byte past the cap reaches the file. With a cap of 100000
        // and two full reads of 65536, the second makes 131072 and is refused.
        if (total > cap) return std::unexpected(limit_error());
        NUVREL_CHECK_MAP(file->write_all(std::span(buf.data(), static_cast<std::size_t>(n))), PageError::io);
    }
    // Some write errors show only on closing, so the result is checked here.
    NUVREL_CHECK_MAP(file->close(), PageError::io);
    return {};
}

// The per-import folder and the lock that marks it in use.
struct WorkFolder {
    // The destructor's body removes the folder while the lock member is still alive; the lock goes
    // only afterwards, so no other import sees the folder unlocked during removal.
    fs::path dir;
    Descriptor lock;
    ~WorkFolder() {
        if (dir.empty()) return;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Under the lock of the runtime folder, so that no import removes a folder another one has
// just made and not yet locked: unlocked import folders (left by a crash) go, then a new one
// is made and locked.
pages::PageResult<std::unique_ptr<WorkFolder>> make_work_folder(const fs::path& root) {
    NUVREL_CHECK_MAP(base::ensure_private_dir(root), PageError::io);
    // O_NOFOLLOW refuses a symbolic link in the folder's place, and O_CLOEXEC keeps the
    // descriptor, and so the lock, from passing to a program started meanwhile.
    Descriptor root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Waits for another import that is at this step. The lock ends when this function returns, so
    // extraction itself does not hold others up.
    if (root_fd.get() < 0 || ::flock(root_fd.get(), LOCK_EX) != 0) return std::unexpected(os_error(errno));
    std::error_code ec;
    // A listing error just ends the clean-up; the import goes on.
    for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // The prefix must match the template below, or left-over folders would not be found.
        if (!it->path().filename().string().starts_with("import-")) continue;
        std::error_code sec;
        // symlink_status does not follow links, so a link with a matching name is left alone.
        if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;
        Descriptor d(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // LOCK_NB fails at once when a running import holds the folder, which is then skipped.
        if (d.get() >= 0 && ::flock(d.get(), LOCK_EX | LOCK_NB) == 0) fs::remove_all(it->path(), sec);
    }
    std::string tmpl = (root / "import-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable string; the folder is
    // open to its owner only.
    if (!::mkdtemp(tmpl.data())) return std::unexpected(os_error(errno));
    auto w = std::make_unique<WorkFolder>();
    // Set before the lock is tried, so that a failure below still removes the new folder.
    w->dir = tmpl;
    w->lock = Descriptor(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (w->lock.get() < 0 || ::flock(w->lock.get(), LOCK_EX) != 0) return std::unexpected(os_error(errno));
    return w;
}

}  // namespace
}  // namespace archive_import_detail

using namespace archive_import_detail;

pages::PageError invalid_zip_error(std::string_view reader_text) {
    return PageError::io(base::IoError::other("invalid zip: " + std::string(reader_text)));
}

// Files already written stay in dest when a later entry fails, so the caller must clear it;
// import_zip_archive does so through its work folder.
pages::PageResult<void> extract_zip_archive(const fs::path& zip_path, std::optional<std::string_view> password,
                                            const fs::path& dest) {
    Descriptor fd(::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(os_error(errno));
    if (const auto& lib = zip_library(); !lib.problem.empty())
        return std::unexpected(PageError::io(base::IoError::other(lib.problem)));
    int zerr = 0;
    // libzip takes the descriptor over only on success. On failure fd still closes it, and after
    // success it is released below so that it is not closed twice.
    zip_t* za = zip_library().zip_fdopen(fd.get(), ZIP_RDONLY, &zerr);
    if (!za) {
        zip_error_t e;
        zip_library().zip_error_init_with_code(&e, zerr);
        // The text belongs to e, so it is copied into the error before zip_error_fini frees it.
        PageError err = invalid_zip_error(zip_library().zip_error_strerror(&e));
        zip_library().zip_error_fini(&e);
        return std::unexpected(std::move(err));
    }
    (void)fd.release();
    const ArchiveCloser closer{za};
    const base::SecretString pw(password.value_or(std::string_view()));
    // An absent password and an empty one both become null.
    const char* pw_arg = pw.empty() ? nullptr : pw.data();

    const zip_int64_t count = zip_library().zip_get_num_entries(za, 0);
    // A negative count must be caught before the casts below, which would turn it into a huge
    // number.
    if (count < 0) return std::unexpected(invalid_zip_error(zip_library().zip_strerror(za)));
    if (static_cast<std::uint64_t>(count) > kZipImportEntryLimit)
        return std::unexpected(PageError::io(
            base::IoError::other(fmt::format("archive exceeds the {} entry import limit", kZipImportEntryLimit))));
    // Refused before anything is written: what the entries declare already passes the limit.
    std::vector<std::uint64_t> declared(static_cast<std::size_t>(count));
    std::uint64_t total_declared = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        if (zip_library().zip_stat_index(za, i, 0, &st) != 0)
            return std::unexpected(invalid_zip_error(zip_library().zip_strerror(za)));
        // An entry without a known size counts as 0, and this also becomes its cap: it passes only
        // if it turns out to be empty.
        declared[i] = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        total_declared += declared[i];
        if (total_declared > kZipImportByteLimit) return std::unexpected(limit_error());
    }

    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        // Opening comes before the name is looked at, so a failure ends the extraction even for an
        // entry that would be skipped below.
        zip_file_t* zf = zip_library().zip_fopen_index_encrypted(za, i, 0, pw_arg);
        if (!zf)
            return std::unexpected(
                PageError::io(base::IoError::other("zip entry error: " + std::string(zip_library().zip_strerror(za)))));
        const EntryCloser entry{zf};
        const char* raw = zip_library().zip_get_name(za, i, 0);
        if (!raw) continue;
        const std::string_view name(raw);
        auto rel = safe_entry_path(name);
        // An unusable name drops just this entry; the rest of the archive is still extracted.
        if (!rel) continue;
        const fs::path out = dest / *rel;
        // A trailing separator marks a folder entry: "notes/" makes the folder "notes" and no
        // file. The name cannot be empty here, since safe_entry_path refuses that.
        if (name.back() == '/' || name.back() == '\\') {
            std::error_code ec;
            fs::create_directories(out, ec);
            if (ec) return std::unexpected(PageError::io(ec));
            continue;
        }
        NUVREL_CHECK(copy_entry(zf, out, declared[i]));
    }
    return {};
}

fs::path zip_import_work_root() {
    return platform::app_runtime_dir();
}

// Uses the local date, to the day, so two imports on the same day get the same name.
std::string zip_import_folder_name() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d", &local);
    return std::string("imported-") + buf;
}

pages::PageResult<FolderImportResult> import_zip_archive(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                                         const fs::path& zip_path,
                                                         std::optional<std::string_view> password,
                                                         const fs::path& work_root) {
    auto work = make_work_folder(work_root);
    NUVREL_CHECK(work);
    // The work folder lives until this function returns, so the files stay in place for the whole
    // markdown import, and an error at either step still removes them.
    NUVREL_CHECK(extract_zip_archive(zip_path, password, (*work)->dir));
    return import_markdown_folder(vault_dir, key, (*work)->dir, zip_import_folder_name());
}

}  // namespace nuvrel::transfer
