#pragma once
// Page operations behind the page commands: the page-path rules, loading, opening for a
// reply, storing a body in its protected form, creating a page with content, the front-matter
// attribute setters and the overviews of secrets and tags.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/file_stamp.hpp"
#include "base/files.hpp"
#include "base/secret.hpp"
#include "pages/page.hpp"

namespace nuvrel::pages {

// A caller's page path: "/"-separated segments, none empty or beginning with "." (so no ".."),
// no backslash, not absolute, a last segment ending in ".md" (any letter case) after at least
// one character; joined inside the vault with no link leading out. Refusals are
// "page not found: " and the path as given.
PageResult<std::filesystem::path> resolve_page_path(const std::filesystem::path& vault_dir, std::string_view page_path);

// Reads one page (body in its stored form) through the page-path rules; the file must be a
// regular file. A page under 64 KiB on a path open_plain_vault_path opens costs one system call
// (read_plain_vault_file); else that open and one read (a stat too for an empty page or one
// over 64 KiB).
PageResult<Page> load_page(const std::filesystem::path& vault_dir, std::string_view page_path);
// The same with, where the page was read in that one call, the stamp its file had before the
// read; none otherwise.
PageResult<Page> load_page(const std::filesystem::path& vault_dir, std::string_view page_path,
                           std::optional<base::FileStamp>& read_stamp);

// The version of a page file: a hash of its whole bytes, so that any change of the file (its body
// alone too) gives another. What the window's save names to land only on the file it loaded.
std::string page_version(std::string_view file_bytes);
struct VersionedPage {
    Page page;
    std::string version;
};
// load_page with the version of the bytes it read.
PageResult<VersionedPage> load_versioned_page(const std::filesystem::path& vault_dir, std::string_view page_path);
// The same through resolve_vault_relative_path_reference, the file read after it by its name.
PageResult<Page> load_page_reference(const std::filesystem::path& vault_dir, std::string_view page_path);

// The page as the interface shows it: a whole-body value or every secret block opened with
// the key. No key: "vault not open".
PageResult<Page> open_page_for_reply(Page page, const std::optional<base::SecretBytes>& key);

// The stored form of a plaintext body: one whole-body value when asked or when the detector
// finds a plaintext secret (then auto_encrypted), else the body with its secret blocks encrypted.
struct ProtectedBody {
    std::string stored;
    bool encrypted = false;
    bool auto_encrypted = false;
};
PageResult<ProtectedBody> protect_page_body(std::string_view plain_body, bool encrypt_whole,
                                            std::span<const std::uint8_t> key);
// The same for a body the detector has already found free of plaintext secrets: its secret
// blocks encrypted, without a second scan.
PageResult<ProtectedBody> seal_clean_page_body(std::string_view plain_body, std::span<const std::uint8_t> key);

// Stores a plaintext body into an existing page: whole-body encryption when asked or when the
// detector finds a plaintext secret (then auto_encrypted), else its secret blocks encrypted.
// The front matter on disk is kept apart from the two flags and updated_at. Returns the page
// with the plaintext body and the path as given.
PageResult<Page> write_page_file(const std::filesystem::path& vault_dir, std::string_view page_path,
                                 std::string_view plain_body, bool encrypt_whole, std::span<const std::uint8_t> key,
                                 const base::Clock& clock = base::system_clock());
// The same write with the file's flushes left in `unflushed`, which the caller makes before it
// reports the page written, and, with `if_version`, only over the file of that version: another
// is left as it is and the answer is none. The page comes with the version of its new file.
PageResult<std::optional<VersionedPage>> write_page_file(const std::filesystem::path& vault_dir,
                                                         std::string_view page_path, std::string_view plain_body,
                                                         bool encrypt_whole, std::span<const std::uint8_t> key,
                                                         const std::optional<std::string>& if_version,
                                                         base::UnflushedFile& unflushed,
                                                         const base::Clock& clock = base::system_clock());

// Replaces the body of an existing page file with `body` exactly as given (the caller has
// encrypted what must be encrypted); the front matter is kept apart from updated_at.
PageResult<Page> store_page_file(const std::filesystem::path& vault_dir, std::string_view page_path,
                                 std::string_view body, const base::Clock& clock = base::system_clock());

// A page as load_page reads it (path as given), with the file it came from: its path, and the
// folder it was read from and its name there, where store_loaded_page writes it.
struct PageFile {
    std::filesystem::path file;
    Page page;
    base::FileHandle folder;
    std::string name;
};
PageResult<PageFile> load_page_file(const std::filesystem::path& vault_dir, std::string_view page_path);
// store_page_file's write for a caller that holds the page's lock and has read it: the page's
// front matter with a new updated_at and `body`, replacing its file. The file's flushes are left
// in `unflushed`, which the caller makes before it reports the page written.
PageResult<Page> store_loaded_page(PageFile stored, std::string_view body, base::UnflushedFile& unflushed,
                                   const base::Clock& clock = base::system_clock());

// A new page under a generated name with its content stored by write_page_file's rule, in one
// create: the plaintext never reaches the disk, and a failure leaves no page.
PageResult<Page> create_page_with_content(const std::filesystem::path& vault_dir, std::string_view title,
                                          std::string_view folder, std::string_view content,
                                          std::span<const std::uint8_t> key,
                                          const base::Clock& clock = base::system_clock());

// One front-matter attribute changed, updated_at stamped, the body untouched (stored form).
PageResult<Page> set_page_archived(const std::filesystem::path& vault_dir, std::string_view page_path, bool archived,
                                   const base::Clock& clock = base::system_clock());
PageResult<Page> toggle_page_archived(const std::filesystem::path& vault_dir, std::string_view page_path,
                                      const base::Clock& clock = base::system_clock());
PageResult<Page> set_page_pinned(const std::filesystem::path& vault_dir, std::string_view page_path, bool pinned,
                                 const base::Clock& clock = base::system_clock());
PageResult<Page> toggle_page_pinned(const std::filesystem::path& vault_dir, std::string_view page_path,
                                    const base::Clock& clock = base::system_clock());
PageResult<Page> set_page_title(const std::filesystem::path& vault_dir, std::string_view page_path,
                                std::string_view title, const base::Clock& clock = base::system_clock());
// Only for agent-memory pages: otherwise "page not found: {path} is not a memory page".
PageResult<Page> set_memory_page_reviewed(const std::filesystem::path& vault_dir, std::string_view page_path,
                                          bool reviewed, const base::Clock& clock = base::system_clock());
// The tags replaced exactly as given.
PageResult<Page> replace_page_tags(const std::filesystem::path& vault_dir, std::string_view page_path,
                                   const std::vector<std::string>& tags,
                                   const base::Clock& clock = base::system_clock());

// Front-matter folder "ai/memory" or below it (case-sensitive).
bool is_memory_folder(std::string_view folder) noexcept;

// "{} (Copy)" of the stored page in its folder, same stored body and encrypted flag, default
// front matter otherwise.
PageResult<Page> duplicate_page_file(const std::filesystem::path& vault_dir, std::string_view page_path,
                                     const base::Clock& clock = base::system_clock());

struct SecretListEntry {
    std::string label;
    std::string page_title;
    std::string page_path;
    std::string folder;
    UtcDateTime created_at;
    bool operator==(const SecretListEntry&) const = default;
};

// One entry per secret block label of every readable page, sorted stably by lower-case label.
std::vector<SecretListEntry> list_secret_entries(const std::filesystem::path& vault_dir);
// [{"label","page_title","page_path","folder","created_at"},...]
std::string secret_entries_json(std::span<const SecretListEntry> entries);

}  // namespace nuvrel::pages
