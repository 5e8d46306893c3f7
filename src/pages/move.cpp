#include "pages/move.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "pages/page_lock.hpp"
#include "pages/page_ops.hpp"
#include "pages/vault_files.hpp"
#include "platform/open_without_links.hpp"

namespace nuvrel::pages {
namespace fs = std::filesystem;
namespace {

// Places the staged page as `name` in `dir`, or "{stem}-{n}.md" counting from 2, each taken only
// while free so a file that is there is never replaced.
PageResult<std::string> take_free_name(base::StagedFile& staged, const fs::path& dir, const std::string& name) {
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    std::string candidate = name;
    for (unsigned n = 2; n < 100000; ++n) {
        auto placed = staged.take_free_name(dir / candidate);
        if (placed) return candidate;
        if (placed.error().os_code != EEXIST) return std::unexpected(PageError::io(placed.error()));
        candidate = fmt::format("{}-{}{}", stem, n, ext);
    }
    return std::unexpected(PageError::io(base::IoError::from_errno(EEXIST)));
}

// The page file reached, as every later step works on it.
struct Source {
    base::FileHandle folder;  // the folder holding it
    std::string name;         // its name there
    base::FileHandle opened;  // open for reading
};

// "a/b" joined as folder paths are, the vault's own folder being "".
std::string joined(std::string_view folder, std::string_view name) {
    return folder.empty() ? std::string(name) : fmt::format("{}/{}", folder, name);
}

// Copies each distinct "_media/..." reference of the body that is a regular file beneath the open
// folder `old_media`, opened with no link on its way, into the _media of the open folder `folder`
// (replacing a file of the same name, never a link): a link there must not carry a file from
// elsewhere (a key, the settings) into the vault.
PageResult<void> copy_referenced_media(std::string_view body, int old_media, int folder) {
    std::vector<std::string> refs;
    constexpr std::string_view kOpen = "](_media/";
    std::size_t pos = 0;
    for (;;) {
        const auto at = body.find(kOpen, pos);
        if (at == std::string_view::npos) break;
        const std::size_t start = at + kOpen.size();
        const auto close = body.find(')', start);
        if (close == std::string_view::npos) break;
        std::string ref(body.substr(start, close - start));
        bool seen = false;
        for (const auto& r : refs) seen = seen || r == ref;
        if (!seen) refs.push_back(std::move(ref));
        pos = close;
    }
    if (refs.empty()) return {};

    const auto failed = [] { return std::unexpected(PageError::io(base::IoError::from_errno(errno))); };
    if (::mkdirat(folder, "_media", 0777) != 0 && errno != EEXIST) return failed();
    const base::FileHandle media(::openat(folder, "_media", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (media.fd() < 0) return failed();
    for (const auto& ref : refs) {
        const base::FileHandle src(platform::open_without_links(old_media, ref.c_str(), O_RDONLY | O_NONBLOCK, true));
        struct stat st {};
        if (src.fd() < 0 || ::fstat(src.fd(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::string name = fs::path(ref).filename().string();
        if (name.empty()) return std::unexpected(PageError::invalid_media("bad media path"));
        if (::fstatat(media.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) continue;
        auto bytes = base::read_to_end(src.fd());
        NUVREL_CHECK_MAP(bytes, PageError::io);
        NUVREL_CHECK_MAP(
            base::write_whole_file_at(media.fd(), name.c_str(), base::as_bytes(*bytes), base::NewFileMode::ordinary),
            PageError::io);
    }
    return {};
}

// Read from the file opened and written into the folders opened: a link swapped in on the way
// meanwhile leads neither the read nor any write elsewhere. `lock`, taken before the file was
// opened, is held from the read to the removal, so a write of the page lands before the move
// reads it or finds the page gone, never behind it at the old place.
PageResult<Page> move_opened_page(const fs::path& vault_dir, PageLock lock, Source from,
                                  std::string_view source_relative, std::string_view folder_given,
                                  const base::Clock& clock) {
    const auto not_found = [&] { return std::unexpected(PageError::page_not_found(std::string(source_relative))); };
    const std::string new_folder = checked_folder_path(folder_given);
    struct stat st {};
    if (from.opened.fd() < 0 || ::fstat(from.opened.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
    auto bytes = base::read_to_end(from.opened.fd());
    NUVREL_CHECK_MAP(bytes, PageError::io);
    if (!base::utf8::is_valid(*bytes))
        return std::unexpected(PageError::io(base::IoError::other("stream did not contain valid UTF-8")));
    auto parsed = parse_page_text(*bytes);
    NUVREL_CHECK(parsed);
    const std::string old_folder = parsed->meta.folder;

    auto dir = resolve_vault_relative_path(vault_dir, new_folder);
    NUVREL_CHECK(dir);
    auto to = make_vault_folder(vault_dir, new_folder);
    NUVREL_CHECK(to);
    // The attachments are copied from where the front matter says the page was, if that is a
    // folder of the vault.
    base::FileHandle old_media;
    if (old_folder != new_folder)
        if (auto m = reach_vault_entry(vault_dir, joined(old_folder, "_media"), O_PATH | O_DIRECTORY))
            old_media = std::move(m->opened);

    parsed->meta.folder = new_folder;
    parsed->meta.updated_at = UtcDateTime::now(clock);
    auto text = render_page_text(parsed->meta, parsed->body);
    NUVREL_CHECK(text);

    std::string name = from.name;
    if (same_open_file(from.folder.fd(), to->fd())) {
        // Already in that folder: the page stays where it is, only its front matter changes.
        NUVREL_CHECK(replace_page_file_at(to->fd(), name, *text));
    } else {
        auto staged = base::StagedFile::write_at(to->fd(), name, base::as_bytes(*text), base::NewFileMode::ordinary);
        NUVREL_CHECK_MAP(staged, PageError::io);
        auto free = take_free_name(*staged, *dir, name);
        NUVREL_CHECK(free);
        name = std::move(*free);
        lock.add(*dir / name);
        if (::unlinkat(from.folder.fd(), from.name.c_str(), 0) != 0) {
            // Taking the copy back leaves the page once, where it was.
            const auto failure = PageError::io(base::IoError::from_errno(errno));
            ::unlinkat(to->fd(), name.c_str(), 0);
            return std::unexpected(failure);
        }
    }
    if (old_media.fd() >= 0) (void)copy_referenced_media(parsed->body, old_media.fd(), to->fd());
    return Page{std::move(parsed->meta), std::move(parsed->body), joined(new_folder, name)};
}

}  // namespace

PageResult<Page> move_page_file(const fs::path& vault_dir, std::string_view page_path, std::string_view new_folder,
                                const base::Clock& clock) {
    NUVREL_CHECK(validate_folder_path(new_folder));
    auto source = resolve_page_path(vault_dir, page_path);
    NUVREL_CHECK(source);
    PageLock lock = lock_page_file(*source);
    // Not blocking: a FIFO there is refused as any other file that is no page.
    auto entry = reach_vault_entry(vault_dir, page_path, O_RDONLY | O_NONBLOCK);
    NUVREL_CHECK(entry);
    return move_opened_page(vault_dir, std::move(lock),
                            Source{std::move(entry->folder), std::move(entry->name), std::move(entry->opened)},
                            page_path, new_folder, clock);
}

PageResult<Page> move_page_file_at(const fs::path& vault_dir, const fs::path& source, std::string_view source_relative,
                                   std::string_view folder_given, const base::Clock& clock) {
    NUVREL_CHECK(validate_folder_path(folder_given));
    // Reached beneath the vault, its own links followed, the page-path rules not applied again:
    // a walk of ours may have found it in one of our dot folders.
    PageLock lock = lock_page_file(source);
    const base::FileHandle root(::open(vault_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.fd() < 0) return std::unexpected(PageError::io(base::IoError::from_errno(errno)));
    std::error_code ec;
    const fs::path root_real = fs::canonical(vault_dir, ec);
    if (ec) return std::unexpected(PageError::io(ec));
    auto r = platform::reach_beneath(root.fd(), root_real.native(), source_relative, O_RDONLY | O_NONBLOCK,
                                     platform::Links::followed);
    if (r.error != 0 || r.missing != 0 || r.real.empty())
        return std::unexpected(PageError::page_not_found(std::string(source_relative)));
    return move_opened_page(vault_dir, std::move(lock), Source{std::move(r.folder), r.real.back(), std::move(r.entry)},
                            source_relative, folder_given, clock);
}

}  // namespace nuvrel::pages
