#pragma once
// The attachment store: files in the `_media` folder of a page folder, named by the hash of
// their plaintext, optionally sealed with the master key. Every media command reads and writes
// attachments through these operations.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/files.hpp"
#include "base/secret.hpp"
#include "pages/page.hpp"

namespace nuvrel::media {

// The failure of an input that is not media this module takes, with the reason.
inline std::unexpected<pages::PageError> invalid_media(std::string why) {
    return std::unexpected(pages::PageError::invalid_media(std::move(why)));
}

using pages::kMaxAttachmentBytes;
inline constexpr std::uint64_t kMiB = 1'048'576;

struct MediaInfo {
    std::string rel_path;
    std::string md_path;
    std::string abs_path;    // lossy UTF-8
    std::uint64_t size = 0;  // plaintext bytes
    bool sealed = false;
};

// {"rel_path","md_path","abs_path","size","sealed"}, compact.
std::string media_info_json(const MediaInfo& info);

// png, jpg, jpeg, gif, webp, svg, pdf; `ext` already lower-cased.
bool is_allowed_extension(std::string_view ext) noexcept;
std::string_view media_mime_type(std::string_view ext) noexcept;
// "data:<mime>;base64,<content>".
std::string media_data_url(std::string_view ext, std::span<const std::uint8_t> content);

// "attachment too large: 28.6 MB — this vault's limit is 5 MB (Nuvrel allows at most 25 MB)".
std::string too_large_text(std::uint64_t size, std::uint64_t limit_bytes);

// Text after the last "." of a file name; empty when there is none or the only one leads.
std::string name_extension(std::string_view name);

// Stores one attachment. A plain save of content whose sealed file already exists leaves it
// sealed (and says so), so the plaintext never replaces it and never reaches the history.
pages::PageResult<MediaInfo> write_media_file(const std::filesystem::path& vault_dir, std::string_view folder,
                                              std::span<const std::uint8_t> content, std::string_view extension,
                                              std::uint64_t size_limit_bytes, bool encrypt,
                                              const std::optional<base::SecretBytes>& key);

// An attachment found beneath the vault once, as every later step works on it: each name opened
// in the folder before it, the vault's own links followed by their text and never out of it, so
// a folder or file swapped for a link meanwhile leads nowhere else.
struct MediaFile {
    std::filesystem::path path;  // the vault folder joined with its place, as the reply names it
    base::FileHandle folder;     // the folder holding it (O_PATH), where it was opened
    std::string name;            // its name there, where its link leads
    base::FileHandle opened;     // the file opened for reading; none where it is missing
    int absent = 0;              // why none was opened: ENOENT, or ENOTDIR for a file on the way
};
// The attachment `md_path` ("_media/<name>") of `folder`, refused as validate_media_path refuses.
pages::PageResult<MediaFile> open_media_file(const std::filesystem::path& vault_dir, std::string_view folder,
                                             std::string_view md_path);
// The attachment at a vault-relative "<folder>/_media/<name>".
pages::PageResult<MediaFile> open_media_reference(const std::filesystem::path& vault_dir, std::string_view rel_path);

struct MediaContent {
    base::SecretBytes bytes;  // plaintext
    bool sealed = false;
};
// The opened attachment's plaintext, read from its start; only a regular file is read.
pages::PageResult<MediaContent> read_media_file(const MediaFile& file, const std::optional<base::SecretBytes>& key);

// Replaces the file `name` of the open folder through a temporary file made and renamed there.
pages::PageResult<void> replace_media_file_at(int folder_fd, const std::string& name,
                                              std::span<const std::uint8_t> bytes);

// Rewrites an attachment in its folder as sealed (with `key`) or as its plaintext; the name stays.
pages::PageResult<void> rewrite_media_file(const MediaFile& file, std::span<const std::uint8_t> plaintext, bool seal,
                                           std::span<const std::uint8_t> key);

// Removes the attachment's name from the `_media` folder holding it: a link is removed itself,
// never what it leads to, and only where it leads into the vault. Nothing there is no failure.
pages::PageResult<void> delete_media_file(const std::filesystem::path& vault_dir, std::string_view rel_path);

// Whether the open file's first 16 bytes are the sealed header; any failure counts as not sealed.
bool probe_sealed(int fd) noexcept;
// The same for the file `name` of the open folder `dir`, opened with `flags` added.
bool probe_sealed_at(int dir, const char* name, int flags) noexcept;

// The attachment's path, once open_media_file would reach it.
pages::PageResult<std::filesystem::path> validate_media_path(const std::filesystem::path& vault_dir,
                                                             std::string_view folder, std::string_view md_path);

// Accepts a picked file only inside the home folder or the temporary folder, judged by its
// canonical path, which it returns.
pages::PageResult<std::filesystem::path> check_source_path_allowed(std::string_view source_path);

// A picked file opened once from its accepted canonical path: the size is that descriptor's,
// and the descriptor's own location is checked again, so a link swapped in after the check
// cannot redirect the read.
class SourceFile {
public:
    static pages::PageResult<SourceFile> open(const std::filesystem::path& canonical, std::string_view as_sent);
    SourceFile(SourceFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
    SourceFile& operator=(SourceFile&&) = delete;
    ~SourceFile();
    std::uint64_t size() const noexcept { return size_; }
    // Reads at most `cap` + 1 bytes, so a file that grew after fstat is still caught by the cap.
    pages::PageResult<std::vector<std::uint8_t>> read(std::uint64_t cap);

private:
    SourceFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::uint64_t size_;
};

}  // namespace nuvrel::media
