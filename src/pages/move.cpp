#include "pages/move.hpp"

#include <fmt/format.h>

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

// True when `p` lies strictly below `dir` (both canonical).
bool lies_below(const fs::path& dir, const fs::path& p) {
    auto d = dir.begin();
    auto i = p.begin();
    for (; d != dir.end(); ++d, ++i)
        if (i == p.end() || *d != *i) return false;
    return i != p.end();
}

}  // namespace

PageResult<Page> move_page_file(const fs::path& vault_dir, std::string_view page_path, std::string_view new_folder,
                                const base::Clock& clock) {
    NUVREL_CHECK(validate_folder_path(new_folder));
    auto source = resolve_page_path(vault_dir, page_path);
    NUVREL_CHECK(source);
    return move_page_file_at(vault_dir, *source, page_path, new_folder, clock);
}

PageResult<Page> move_page_file_at(const fs::path& vault_dir, const fs::path& source, std::string_view source_relative,
                                   std::string_view folder_given, const base::Clock& clock) {
    NUVREL_CHECK(validate_folder_path(folder_given));
    const std::string new_folder = checked_folder_path(folder_given);
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(source, ec)) || !source.has_filename())
        return std::unexpected(PageError::page_not_found(std::string(source_relative)));
    // Held from the read to the removal, so a write of the page lands before the move copies it
    // or finds the page gone, never behind it at the old place.
    PageLock lock = lock_page_file(source);
    if (!fs::is_regular_file(fs::status(source, ec)))
        return std::unexpected(PageError::page_not_found(std::string(source_relative)));
    auto bytes = base::read_file(source);
    NUVREL_CHECK_MAP(bytes, PageError::io);
    if (!base::utf8::is_valid(*bytes))
        return std::unexpected(PageError::io(base::IoError::other("stream did not contain valid UTF-8")));
    auto parsed = parse_page_text(*bytes);
    NUVREL_CHECK(parsed);
    const std::string old_folder = parsed->meta.folder;
    const std::string file_name = source.filename().string();

    auto dir = resolve_vault_relative_path(vault_dir, new_folder);
    NUVREL_CHECK(dir);
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(PageError::io(ec));

    parsed->meta.folder = new_folder;
    parsed->meta.updated_at = UtcDateTime::now(clock);
    auto text = render_page_text(parsed->meta, parsed->body);
    NUVREL_CHECK(text);

    // Already in that folder: the page stays where it is, only its front matter changes.
    const fs::path same = *dir / file_name;
    if (fs::exists(fs::symlink_status(same, ec)) && fs::equivalent(same, source, ec) && !ec) {
        NUVREL_CHECK(replace_page_file(source, *text));
    } else {
        auto staged = base::StagedFile::write(*dir / file_name, base::as_bytes(*text), base::NewFileMode::ordinary);
        NUVREL_CHECK_MAP(staged, PageError::io);
        auto name = take_free_name(*staged, *dir, file_name);
        NUVREL_CHECK(name);
        const fs::path dest = *dir / *name;
        lock.add(dest);
        fs::remove(source, ec);
        if (ec) {
            // Taking the copy back leaves the page once, where it was.
            const auto failure = PageError::io(ec);
            std::error_code ignored;
            fs::remove(dest, ignored);
            return std::unexpected(failure);
        }
        if (old_folder != new_folder) (void)copy_referenced_media(vault_dir, parsed->body, old_folder, new_folder);
        return Page{std::move(parsed->meta), std::move(parsed->body), new_folder + "/" + *name};
    }
    if (old_folder != new_folder) (void)copy_referenced_media(vault_dir, parsed->body, old_folder, new_folder);
    return Page{std::move(parsed->meta), std::move(parsed->body), new_folder + "/" + file_name};
}

PageResult<void> copy_referenced_media(const fs::path& vault_dir, std::string_view body, std::string_view old_folder,
                                       std::string_view new_folder) {
    std::vector<std::string> refs;
    constexpr std::string_view kOpen = "](_media/";
    std::size_t pos = 0;
    for (;;) {
        const auto at = body.find(kOpen, pos);
        if (at == std::string_view::npos) break;
        const std::size_t start = at + 2;
        const auto close = body.find(')', start);
        if (close == std::string_view::npos) break;
        std::string ref(body.substr(start, close - start));
        bool seen = false;
        for (const auto& r : refs) seen = seen || r == ref;
        if (!seen) refs.push_back(std::move(ref));
        pos = close;
    }
    if (refs.empty()) return {};

    auto media_dir = resolve_vault_relative_path(vault_dir, fmt::format("{}/_media", new_folder));
    NUVREL_CHECK(media_dir);
    std::error_code ec;
    fs::create_directories(*media_dir, ec);
    if (ec) return std::unexpected(PageError::io(ec));
    // Only regular files that really lie in the old folder's _media are attachments: a link
    // there must not carry a file from elsewhere (a key, the settings) into the vault.
    const fs::path old_media = fs::canonical(vault_dir / fs::path(std::string(old_folder)) / "_media", ec);
    if (ec) return {};
    for (const auto& ref : refs) {
        auto src = resolve_vault_relative_path(vault_dir, fmt::format("{}/{}", old_folder, ref));
        NUVREL_CHECK(src);
        if (!fs::exists(*src, ec)) continue;
        if (!src->has_filename()) return std::unexpected(PageError::invalid_media("bad media path"));
        const fs::path real = fs::canonical(*src, ec);
        if (ec || !fs::is_regular_file(fs::status(real, ec)) || !lies_below(old_media, real)) continue;
        // Nor is a link in the new _media followed to write somewhere else.
        const fs::path dest = *media_dir / src->filename();
        const auto dest_status = fs::symlink_status(dest, ec);
        if (fs::exists(dest_status) && !fs::is_regular_file(dest_status)) continue;
        fs::copy_file(real, dest, fs::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected(PageError::io(ec));
    }
    return {};
}

}  // namespace nuvrel::pages
