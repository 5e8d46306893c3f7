/*
 * Reads, rewrites and creates Markdown pages in a vault, and lists the labels of their secret
 * blocks. A read checks the path as text, opens the file, checks its bytes as UTF-8 and parses
 * them into a StoredPage, from which callers get a Page. Changes to an existing page run read,
 * change, render and replace under that page's lock, and write through the folder handle the read
 * left behind; store_loaded_page relies on its caller for the lock and the read. Plaintext bodies
 * pass through protect_page_body before a file is written. Failures travel back as PageResult
 * values, so a step that fails before the replace leaves the file as it was.
 */
#include "pages/page_ops.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "pages/detector.hpp"
#include "pages/listing.hpp"
#include "pages/page_lock.hpp"
#include "pages/secret.hpp"
#include "pages/vault_files.hpp"
#include "pages/walk.hpp"

namespace nuvrel::pages {
namespace fs = std::filesystem;
namespace {

// The refusal shared by the path rules and the file checks, so a malformed path and a path with no
// page behind it give the same error.
PageError not_found(std::string_view path) {
    return PageError::page_not_found(std::string(path));
}

// Takes the read's result whole, so a failed read passes straight through as an I/O error. Bytes
// that are not UTF-8 are an I/O error too, not a missing page: the file is there but cannot be
// handled as text.
PageResult<std::string> page_text(std::expected<std::string, base::IoError> bytes) {
    NUVREL_CHECK_MAP(bytes, PageError::io);
    if (!base::utf8::is_valid(*bytes))
        return std::unexpected(PageError::io(base::IoError::other("stream did not contain valid UTF-8")));
    return std::move(*bytes);
}

// The size test guards the subtraction below and demands a character before the extension: "a.MD"
// has 4 bytes and passes, ".md" has 3 and does not.
bool ends_with_md(std::string_view name) {
    if (name.size() < 4) return false;
    auto ext = name.substr(name.size() - 3);
    return ext[0] == '.' && (ext[1] == 'm' || ext[1] == 'M') && (ext[2] == 'd' || ext[2] == 'D');
}

// Judges the text alone and touches no file; links are left to the steps that open or resolve the
// path. It must run before the path is joined to the vault, since joining an absolute path would
// replace the vault directory.
PageResult<void> check_page_path(std::string_view page_path) {
    // The empty test comes first because front() needs at least one character.
    if (page_path.empty() || page_path.front() == '/' || page_path.find('\\') != std::string_view::npos)
        return std::unexpected(not_found(page_path));
    std::size_t start = 0;
    std::string_view last;
    // Walks the segments, leaving the final one in `last`. For "a/b.md" the first turn takes "a"
    // and sets start to 2, the second takes "b.md" and stops. "a//b.md" and "a/" both produce an
    // empty segment and are refused.
    for (;;) {
        const auto end = page_path.find('/', start);
        last = page_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Refusing a leading dot covers ".", ".." and hidden names in one test, for folders as
        // well as for the file.
        if (last.empty() || last.front() == '.') return std::unexpected(not_found(page_path));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Only the last segment needs the extension; folders above it may have any name that passed
    // the loop.
    if (!ends_with_md(last)) return std::unexpected(not_found(page_path));
    return {};
}

// A page file as stored, with the file it came from (for writing it back): its path, and the
// folder it was read from and its name there, where it is written back; and, when asked for, the
// version of its bytes.
struct StoredPage {
    fs::path file;
    ParsedPage parsed;
    // Left empty by parsed_stored_page; read_stored_page fills it and `name` when it goes through
    // reach_vault_entry. Code that writes back needs both.
    base::FileHandle folder;
    std::string name;
    // Empty unless the read was asked for a version.
    std::string version;
};

// Accepts the text as a result, so callers can hand over a read without checking it first; its
// error comes out of the first check here.
PageResult<StoredPage> parsed_stored_page(fs::path file, PageResult<std::string> text, bool versioned) {
    NUVREL_CHECK(text);
    auto parsed = parse_page_text(*text);
    NUVREL_CHECK(parsed);
    // The version is hashed from the text as read, not from a rendering of the parsed page, so it
    // stands for the file's exact bytes.
    return StoredPage{std::move(file), std::move(*parsed), base::FileHandle(), std::string(),
                      versioned ? page_version(*text) : std::string()};
}

// The opened page's text, not found where it is no regular file. A page fits the room, so one
// read from its start reaches its end, and a FIFO, which has no start to read from, fails it:
// only a read that fills the room, reads nothing or fails asks what the file is.
PageResult<std::string> read_opened_page(int fd, std::string_view page_path) {
    constexpr std::size_t kRoom = 64 * 1024;
    // One buffer per thread, kept between calls, avoids allocating 64 KiB for each page. Its
    // content is copied into a string before returning, as the next read on this thread overwrites
    // it.
    thread_local const std::unique_ptr<char[]> room(new char[kRoom]);
    ssize_t n = 0;
    // Reading at offset 0 leaves the descriptor's own position alone, which is why the long path
    // below has to seek. A read interrupted by a signal is repeated.
    do n = ::pread(fd, room.get(), kRoom, 0);
    while (n < 0 && errno == EINTR);
    // The common case ends here with no further system call: a 3000-byte page gives n = 3000,
    // below 65536.
    if (n > 0 && static_cast<std::size_t>(n) < kRoom)
        return page_text(std::string(room.get(), static_cast<std::size_t>(n)));
    const auto failed = [](int e) { return std::unexpected(PageError::io(base::IoError::from_errno(e))); };
    // Saved before fstat, which may overwrite errno.
    const int read_errno = errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(errno);
    // Tested before the read error is reported, so a directory or FIFO, whose read fails, comes
    // out as no page rather than as an I/O error.
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_found(page_path));
    if (n < 0) return failed(read_errno);
    // Here n is either 0, an empty regular file, or exactly kRoom; the size test on the next line
    // tells the two apart.
    std::string out(room.get(), static_cast<std::size_t>(n));
    if (out.size() < kRoom) return page_text(std::move(out));
    // The read above did not move the position, so without this seek the first 64 KiB would be
    // read twice.
    if (::lseek(fd, n, SEEK_SET) < 0) return failed(errno);
    // For a file of 70000 bytes the size passed is 70000 - 65536 = 4464. If the file shrank after
    // the first read the difference is negative, and max keeps it from turning into a huge
    // unsigned number.
    auto rest = base::read_to_end(fd, static_cast<std::size_t>(std::max<off_t>(st.st_size - n, 0)));
    NUVREL_CHECK_MAP(rest, PageError::io);
    return page_text(out + *rest);
}

PageResult<StoredPage> read_stored_page_reference(const fs::path& vault_dir, std::string_view page_path,
                                                  bool versioned = false) {
    NUVREL_CHECK(check_page_path(page_path));
    auto file = resolve_vault_relative_path_reference(vault_dir, page_path);
    NUVREL_CHECK(file);
    std::error_code ec;
    // With an error code, status reports a failure as a file type instead of throwing, so a path
    // that cannot be examined is refused as not found. Links are followed.
    if (!fs::is_regular_file(fs::status(*file, ec))) return std::unexpected(not_found(page_path));
    auto text = page_text(base::read_file(*file));
    // The folder and name stay unset, so this result serves reading only.
    return parsed_stored_page(std::move(*file), std::move(text), versioned);
}

// `with_file`: false for a read that writes nothing back, which names no file. The page is read
// from what was opened, and written back into the folder it was read from: a link changed
// meanwhile leads neither anywhere else. `versioned`: with the version of the bytes read.
PageResult<StoredPage> read_stored_page(const fs::path& vault_dir, std::string_view page_path, bool with_file = true,
                                        bool versioned = false, std::optional<base::FileStamp>* read_stamp = nullptr) {
    NUVREL_CHECK(check_page_path(page_path));
    fs::path file = with_file ? vault_dir / fs::path(std::string(page_path)) : fs::path();
    // The shortcut yields bytes but no folder handle, so only reads that write nothing back may
    // take it. When it gives nothing, control falls through to the general open below, which
    // decides the outcome.
    if (!with_file) {
        base::FileStamp stamp;
        if (const auto bytes = read_plain_vault_file(vault_dir, page_path, read_stamp ? &stamp : nullptr)) {
            // Set only when the shortcut delivered the bytes; a page read through the general open
            // leaves the caller's value as it was.
            if (read_stamp) *read_stamp = stamp;
            return parsed_stored_page(std::move(file), page_text(std::string(*bytes)), versioned);
        }
    }
    // Not blocking: a FIFO there is refused as any other file that is no page. Without the
    // access time, which would dirty the inode of each page read just before its write.
    auto entry = reach_vault_entry(vault_dir, page_path, O_RDONLY | O_NONBLOCK | O_NOATIME);
    NUVREL_CHECK(entry);
    // Reaching the entry can succeed without an opened file; that counts as a missing page.
    if (entry->opened.fd() < 0) return std::unexpected(not_found(page_path));
    auto stored = parsed_stored_page(std::move(file), read_opened_page(entry->opened.fd(), page_path), versioned);
    NUVREL_CHECK(stored);
    // The folder handle outlives the page's own descriptor, so a later replace lands in the same
    // directory even if the path now leads elsewhere.
    stored->folder = std::move(entry->folder);
    stored->name = std::move(entry->name);
    return stored;
}

// Consumes the StoredPage: the folder, name and version are dropped here, so callers that need
// them must move them out first.
PageResult<Page> loaded_page(PageResult<StoredPage> stored, std::string_view page_path) {
    NUVREL_CHECK(stored);
    return Page{std::move(stored->parsed.meta), std::move(stored->parsed.body), std::string(page_path)};
}

// Shared steps of the attribute setters: resolve, require the file, read, parse, change,
// stamp, render, replace.
template <class Change>
PageResult<Page> rewrite_meta(const fs::path& vault_dir, std::string_view page_path, const base::Clock& clock,
                              Change&& change) {
    // Held until return, across both the read and the replace. Taken after the read, it would let
    // another lock holder's change in between be overwritten by stale metadata.
    const PageLock lock = lock_page(vault_dir, page_path);
    auto stored = read_stored_page(vault_dir, page_path);
    NUVREL_CHECK(stored);
    auto& parsed = stored->parsed;
    // An error from the callback returns before anything is rendered or written, which lets a
    // setter refuse a page after seeing its metadata.
    NUVREL_CHECK(change(parsed.meta));
    parsed.meta.updated_at = UtcDateTime::now(clock);
    auto out = render_page_text(parsed.meta, parsed.body);
    NUVREL_CHECK(out);
    NUVREL_CHECK(replace_page_file_at(stored->folder.fd(), stored->name, *out));
    // The body is returned as stored, so an encrypted page comes back still encrypted.
    return Page{std::move(parsed.meta), std::move(parsed.body), std::string(page_path)};
}

}  // namespace

PageResult<fs::path> resolve_page_path(const fs::path& vault_dir, std::string_view page_path) {
    NUVREL_CHECK(check_page_path(page_path));
    return resolve_vault_relative_path(vault_dir, page_path);
}

std::string page_version(std::string_view file_bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(file_bytes.data()), file_bytes.size(), digest);
    std::string out;
    out.reserve(2 * sizeof digest);
    // Two digits for each byte, so 0x0a becomes "0a" and the 32-byte digest gives 64 lower-case
    // characters. Callers compare versions as plain strings, so changing this format would make
    // versions they already hold stop matching.
    for (unsigned char b : digest) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
}

PageResult<Page> load_page(const fs::path& vault_dir, std::string_view page_path) {
    return loaded_page(read_stored_page(vault_dir, page_path, false), page_path);
}

PageResult<Page> load_page(const fs::path& vault_dir, std::string_view page_path,
                           std::optional<base::FileStamp>& read_stamp) {
    // Cleared first, so a stamp from an earlier call cannot be taken for this page's when the read
    // fails or uses the general open.
    read_stamp.reset();
    return loaded_page(read_stored_page(vault_dir, page_path, false, false, &read_stamp), page_path);
}

PageResult<VersionedPage> load_versioned_page(const fs::path& vault_dir, std::string_view page_path) {
    auto stored = read_stored_page(vault_dir, page_path, false, true);
    NUVREL_CHECK(stored);
    // Taken out before loaded_page consumes the rest.
    std::string version = std::move(stored->version);
    auto page = loaded_page(std::move(stored), page_path);
    NUVREL_CHECK(page);
    return VersionedPage{std::move(*page), std::move(version)};
}

PageResult<Page> load_page_reference(const fs::path& vault_dir, std::string_view page_path) {
    return loaded_page(read_stored_page_reference(vault_dir, page_path), page_path);
}

// Works on its own copy of the page. Only the content changes: meta.encrypted keeps its stored
// value, so the result pairs plaintext with the stored flag and is not a form to write back.
PageResult<Page> open_page_for_reply(Page page, const std::optional<base::SecretBytes>& key) {
    // Asked of each page, even one with nothing encrypted in it.
    if (!key) return std::unexpected(PageError::vault_not_open());
    // The flag decides how the content is read, so writers must keep it in step with the body they
    // store.
    if (page.meta.encrypted) {
        auto plain = decrypt_full_body(page.content, *key);
        NUVREL_CHECK(plain);
        page.content = std::move(*plain);
    } else {
        page.content = decrypt_secret_blocks(page.content, *key);
    }
    return page;
}

PageResult<ProtectedBody> protect_page_body(std::string_view plain_body, bool encrypt_whole,
                                            std::span<const std::uint8_t> key) {
    // The scan is skipped when whole encryption was requested, so auto_encrypted marks only the
    // detector's decision. A body with a secret gives encrypted and auto_encrypted as true, true
    // when not requested, and true, false when requested.
    const bool found = !encrypt_whole && !scan_plaintext_secrets(plain_body).empty();
    if (!encrypt_whole && !found) return seal_clean_page_body(plain_body, key);
    auto stored = encrypt_full_body(plain_body, key);
    NUVREL_CHECK(stored);
    return ProtectedBody{std::move(*stored), true, found};
}

PageResult<ProtectedBody> seal_clean_page_body(std::string_view plain_body, std::span<const std::uint8_t> key) {
    auto stored = encrypt_secret_blocks(plain_body, key);
    NUVREL_CHECK(stored);
    return ProtectedBody{std::move(*stored), false, false};
}

namespace {

// write_page_file's steps; `replace` puts the page's new text in place of its file, `holds` says
// whether the file read is the one to write over (none: that file, untouched, is the answer).
template <class Replace, class Holds>
PageResult<std::optional<VersionedPage>> write_page_with(const fs::path& vault_dir, std::string_view page_path,
                                                         std::string_view plain_body, bool encrypt_whole,
                                                         std::span<const std::uint8_t> key, const base::Clock& clock,
                                                         bool versioned, Replace&& replace, Holds&& holds) {
    // Encrypting before taking the lock keeps that work out of the locked section, and a failure
    // here has not touched the page.
    auto stored = protect_page_body(plain_body, encrypt_whole, key);
    NUVREL_CHECK(stored);

    const PageLock lock = lock_page(vault_dir, page_path);
    auto current = read_stored_page(vault_dir, page_path, true, versioned);
    NUVREL_CHECK(current);
    // A refusal is a successful result holding no page, distinct from an error. The test runs
    // under the lock, on the same read that supplies the metadata.
    if (!holds(current->version)) return std::nullopt;
    PageMeta meta = std::move(current->parsed.meta);
    // Both flags come from this write rather than from disk, since they must describe the new
    // body. A page that was wholly encrypted thus loses the flag when it is written without
    // encrypt_whole and no secret is found.
    meta.encrypted = stored->encrypted;
    meta.auto_encrypted = stored->auto_encrypted;
    meta.updated_at = UtcDateTime::now(clock);
    auto out = render_page_text(meta, stored->stored);
    NUVREL_CHECK(out);
    NUVREL_CHECK(replace(current->folder.fd(), current->name, *out));
    // The caller gets its plaintext back, while the version is hashed from the rendered text
    // handed to `replace`, so it can serve as if_version for the next write.
    return VersionedPage{Page{std::move(meta), std::string(plain_body), std::string(page_path)},
                         versioned ? page_version(*out) : std::string()};
}

}  // namespace

PageResult<Page> write_page_file(const fs::path& vault_dir, std::string_view page_path, std::string_view plain_body,
                                 bool encrypt_whole, std::span<const std::uint8_t> key, const base::Clock& clock) {
    auto written = write_page_with(vault_dir, page_path, plain_body, encrypt_whole, key, clock, false,
                                   replace_page_file_at, [](const std::string&) { return true; });
    NUVREL_CHECK(written);
    // The inner optional is never empty here, because the condition passed above accepts each
    // file.
    return std::move((*written)->page);
}

PageResult<std::optional<VersionedPage>> write_page_file(const fs::path& vault_dir, std::string_view page_path,
                                                         std::string_view plain_body, bool encrypt_whole,
                                                         std::span<const std::uint8_t> key,
                                                         const std::optional<std::string>& if_version,
                                                         base::UnflushedFile& unflushed, const base::Clock& clock) {
    return write_page_with(
        vault_dir, page_path, plain_body, encrypt_whole, key, clock, true,
        [&](int folder, std::string_view name, std::string_view text) -> PageResult<void> {
            auto replaced =
                base::replace_file_unflushed_at(folder, name, base::as_bytes(text), base::NewFileMode::ordinary);
            NUVREL_CHECK_MAP(replaced, PageError::io);
            // Assigned only once the replace has succeeded; on an error or a version mismatch the
            // caller's object is left alone.
            unflushed = std::move(*replaced);
            return {};
        },
        [&](const std::string& version) { return !if_version || *if_version == version; });
}

PageResult<PageFile> load_page_file(const fs::path& vault_dir, std::string_view page_path) {
    auto stored = read_stored_page(vault_dir, page_path);
    NUVREL_CHECK(stored);
    // These three are moved out before loaded_page consumes the StoredPage. The folder handle
    // passes to the caller inside PageFile and stays open for store_loaded_page.
    fs::path file = std::move(stored->file);
    base::FileHandle folder = std::move(stored->folder);
    std::string name = std::move(stored->name);
    auto page = loaded_page(std::move(stored), page_path);
    NUVREL_CHECK(page);
    return PageFile{std::move(file), std::move(*page), std::move(folder), std::move(name)};
}

// Takes the PageFile by value and uses it up, so a second store needs a fresh load. Nothing is
// read again: metadata changed on disk since the load would be overwritten, hence the lock the
// caller must hold from load to store.
PageResult<Page> store_loaded_page(PageFile stored, std::string_view body, base::UnflushedFile& unflushed,
                                   const base::Clock& clock) {
    PageMeta meta = std::move(stored.page.meta);
    meta.updated_at = UtcDateTime::now(clock);
    auto out = render_page_text(meta, body);
    NUVREL_CHECK(out);
    auto replaced = base::replace_file_unflushed_at(stored.folder.fd(), stored.name, base::as_bytes(*out),
                                                    base::NewFileMode::ordinary);
    NUVREL_CHECK_MAP(replaced, PageError::io);
    unflushed = std::move(*replaced);
    return Page{std::move(meta), std::string(body), std::move(stored.page.path)};
}

PageResult<Page> store_page_file(const fs::path& vault_dir, std::string_view page_path, std::string_view body,
                                 const base::Clock& clock) {
    const PageLock lock = lock_page(vault_dir, page_path);
    auto current = read_stored_page(vault_dir, page_path);
    NUVREL_CHECK(current);
    // The encrypted flags are carried over unchanged, so `body` has to be in the form they already
    // describe.
    PageMeta meta = std::move(current->parsed.meta);
    meta.updated_at = UtcDateTime::now(clock);
    auto out = render_page_text(meta, body);
    NUVREL_CHECK(out);
    NUVREL_CHECK(replace_page_file_at(current->folder.fd(), current->name, *out));
    return Page{std::move(meta), std::string(body), std::string(page_path)};
}

PageResult<Page> create_page_with_content(const fs::path& vault_dir, std::string_view title, std::string_view folder,
                                          std::string_view content, std::span<const std::uint8_t> key,
                                          const base::Clock& clock) {
    // Protected before the page is created, so a failed encryption creates nothing.
    auto stored = protect_page_body(content, false, key);
    NUVREL_CHECK(stored);
    auto created = create_new_page(vault_dir, title, folder, stored->stored,
                                   NewPageFlags{stored->encrypted, stored->auto_encrypted}, clock);
    NUVREL_CHECK(created);
    // create_new_page was given the stored form; the caller gets back the plaintext it passed in.
    created->content = std::string(content);
    return created;
}

PageResult<Page> set_page_archived(const fs::path& vault_dir, std::string_view page_path, bool archived,
                                   const base::Clock& clock) {
    return rewrite_meta(vault_dir, page_path, clock, [&](PageMeta& m) -> PageResult<void> {
        m.archived = archived;
        return {};
    });
}

PageResult<Page> toggle_page_archived(const fs::path& vault_dir, std::string_view page_path, const base::Clock& clock) {
    return rewrite_meta(vault_dir, page_path, clock, [](PageMeta& m) -> PageResult<void> {
        // Flips the value just read under the lock, so two toggles in a row cancel out even when
        // they come from different callers.
        m.archived = !m.archived;
        return {};
    });
}

PageResult<Page> set_page_pinned(const fs::path& vault_dir, std::string_view page_path, bool pinned,
                                 const base::Clock& clock) {
    return rewrite_meta(vault_dir, page_path, clock, [&](PageMeta& m) -> PageResult<void> {
        m.pinned = pinned;
        return {};
    });
}

PageResult<Page> toggle_page_pinned(const fs::path& vault_dir, std::string_view page_path, const base::Clock& clock) {
    return rewrite_meta(vault_dir, page_path, clock, [](PageMeta& m) -> PageResult<void> {
        m.pinned = !m.pinned;
        return {};
    });
}

PageResult<Page> set_page_title(const fs::path& vault_dir, std::string_view page_path, std::string_view title,
                                const base::Clock& clock) {
    return rewrite_meta(vault_dir, page_path, clock, [&](PageMeta& m) -> PageResult<void> {
        // Only the metadata changes: the file keeps its name and the page its path.
        m.title = std::string(title);
        return {};
    });
}

PageResult<Page> replace_page_tags(const fs::path& vault_dir, std::string_view page_path,
                                   const std::vector<std::string>& tags, const base::Clock& clock) {
    return rewrite_meta(vault_dir, page_path, clock, [&](PageMeta& m) -> PageResult<void> {
        m.tags = tags;
        return {};
    });
}

bool is_memory_folder(std::string_view folder) noexcept {
    // The slash in the prefix keeps siblings out: "ai/memory/x" matches, "ai/memory2" does not.
    return folder == "ai/memory" || folder.starts_with("ai/memory/");
}

PageResult<Page> set_memory_page_reviewed(const fs::path& vault_dir, std::string_view page_path, bool reviewed,
                                          const base::Clock& clock) {
    return rewrite_meta(vault_dir, page_path, clock, [&](PageMeta& m) -> PageResult<void> {
        // Goes by the folder recorded in the front matter, not by the page's path, and runs before
        // the change so a refused page is not rewritten.
        if (!is_memory_folder(m.folder))
            return std::unexpected(PageError::page_not_found(fmt::format("{} is not a memory page", page_path)));
        m.reviewed = reviewed;
        return {};
    });
}

PageResult<Page> duplicate_page_file(const fs::path& vault_dir, std::string_view page_path, const base::Clock& clock) {
    // The body is copied in stored form, so no key is needed and an encrypted page is duplicated
    // without being opened.
    auto source = load_page(vault_dir, page_path);
    NUVREL_CHECK(source);
    return create_new_page(vault_dir, fmt::format("{} (Copy)", source->meta.title), source->meta.folder,
                           source->content, source->meta.encrypted, clock);
}

std::vector<SecretListEntry> list_secret_entries(const fs::path& vault_dir) {
    // Each entry is paired with its lower-case label, so the folding is done once per entry rather
    // than at each comparison.
    std::vector<std::pair<std::string, SecretListEntry>> keyed;
    // The walk order of the pages, not the listing's sort, is the tie-breaker.
    for (const auto& page : load_all_pages(vault_dir)) {
        // The body of such a page is one encrypted value, so its labels cannot be read without the
        // key.
        if (page.meta.encrypted) continue;
        for (auto& label : list_secret_labels(page.content)) {
            SecretListEntry e{label, page.meta.title, page.path, page.meta.folder, page.meta.created_at};
            keyed.emplace_back(base::utf8::to_lower(label), std::move(e));
        }
    }
    // Labels differing only in case share a key: "API" and "api" both sort as "api" and keep the
    // order in which they were found.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SecretListEntry> out;
    out.reserve(keyed.size());
    for (auto& [k, e] : keyed) out.push_back(std::move(e));
    return out;
}

std::string secret_entries_json(std::span<const SecretListEntry> entries) {
    // ordered_json writes keys in the order they are set; the plain json type would sort them by
    // name.
    nlohmann::ordered_json arr = base::json::objects_of(entries, [](nlohmann::ordered_json& o, const auto& e) {
        o["label"] = e.label;
        o["page_title"] = e.page_title;
        o["page_path"] = e.page_path;
        o["folder"] = e.folder;
        o["created_at"] = e.created_at.to_rfc3339();
    });
    return base::json::compact(arr);
}

}  // namespace nuvrel::pages
