/*
 * Keeps attachments in `_media` folders inside a vault. Writing checks folder, extension, size and
 * leading bytes, names the file after a hash of its content, seals it if asked, and puts it in
 * place through a staged file. Opening by folder or by reference judges the path first and yields
 * a MediaFile with its descriptors, which the read and rewrite functions then use instead of the
 * path. Files from elsewhere go through check_source_path_allowed and then SourceFile, which
 * accept only the home and temporary folders.
 */
#include "media/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/base64.hpp"
#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "crypto/sealed.hpp"
#include "pages/vault_files.hpp"
#include "platform/paths.hpp"

namespace nuvrel::media {
namespace {

namespace fs = std::filesystem;
using pages::PageError;

constexpr std::array<std::string_view, 7> kAllowed = {"png", "jpg", "jpeg", "gif", "webp", "svg", "pdf"};

// The default argument is evaluated at the call, so `errno` has to be untouched between the
// failing call and this one. Callers that saved the code earlier, as in MediaFile::absent, pass it
// in.
std::unexpected<PageError> io_errno(int e = errno) {
    return std::unexpected(PageError::io(base::IoError::from_errno(e)));
}

// Compares as unsigned bytes: where char is signed, "\x89" is -119 and would not equal the byte
// 0x89.
bool starts_with_bytes(std::span<const std::uint8_t> c, std::string_view magic) {
    return c.size() >= magic.size() && std::equal(magic.begin(), magic.end(), c.begin(), [](char a, std::uint8_t b) {
               return static_cast<std::uint8_t>(a) == b;
           });
}

// Looks at signatures only and does not parse the format. `ext` must already be lower case; an
// unknown one matches nothing.
bool content_matches(std::string_view ext, std::span<const std::uint8_t> c) {
    if (ext == "jpg" || ext == "jpeg") return starts_with_bytes(c, "\xFF\xD8");
    if (ext == "png") return starts_with_bytes(c, "\x89PNG");
    if (ext == "gif") return starts_with_bytes(c, "GIF8");
    // "WEBP" follows "RIFF" and a four-byte size, so it starts at offset 8. The length test comes
    // first because subspan(8) needs that many bytes.
    if (ext == "webp") return c.size() >= 12 && starts_with_bytes(c, "RIFF") && starts_with_bytes(c.subspan(8), "WEBP");
    if (ext == "pdf") return starts_with_bytes(c, "%PDF");
    // SVG has no fixed first bytes, since a declaration or comment may come before the root
    // element, so the tag is searched for in the whole text.
    if (ext == "svg") {
        const std::string_view text = base::as_text(c);
        return base::utf8::is_valid(text) && text.find("<svg") != std::string_view::npos;
    }
    return false;
}

// The first 8 bytes of the SHA-256 become 16 hex digits; a byte 0xA7 adds "a7". Equal content with
// the same extension gets the same name, which write_media_file relies on when it finds an
// existing file.
std::string content_name(std::span<const std::uint8_t> content, std::string_view ext) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
    std::string name;
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        name.push_back(hex[digest[i] >> 4]);
        name.push_back(hex[digest[i] & 15]);
    }
    name += '.';
    name += ext;
    return name;
}

std::string size_text(std::uint64_t size) {
    if (size < 1024) return fmt::format("{} B", size);
    if (size < kMiB) return fmt::format("{:.1f} KB", static_cast<double>(size) / 1024.0);
    return fmt::format("{:.1f} MB", static_cast<double>(size) / static_cast<double>(kMiB));
}

// Compares whole path components, so /tmp/a does not contain /tmp/ab as a text prefix would
// suggest. A directory lies within itself. Both paths must be canonical, because ".." is not
// resolved here.
bool lies_within(const fs::path& dir, const fs::path& p) {
    auto d = dir.begin();
    auto t = p.begin();
    for (; d != dir.end(); ++d, ++t) {
        if (d->empty()) continue;  // a trailing separator
        if (t == p.end() || *d != *t) return false;
    }
    return true;
}

// The roots are canonicalised too; otherwise a home or temporary folder reached through a link
// would not match a canonical path. A root that cannot be found is skipped, and with neither root
// the answer is no.
bool allowed_location(const fs::path& canonical) {
    std::error_code ec;
    if (auto home = platform::home_dir()) {
        const fs::path h = fs::canonical(*home, ec);
        if (!ec && lies_within(h, canonical)) return true;
    }
    ec.clear();
    const fs::path tmp = fs::temp_directory_path(ec);
    if (!ec) {
        const fs::path t = fs::canonical(tmp, ec);
        if (!ec && lies_within(t, canonical)) return true;
    }
    return false;
}

std::string outside_text(std::string_view as_sent) {
    return fmt::format("source path {} is outside allowed directories", as_sent);
}

constexpr base::json::Record kMediaInfo{
    base::json::field("rel_path", &MediaInfo::rel_path), base::json::field("md_path", &MediaInfo::md_path),
    base::json::field("abs_path", &MediaInfo::abs_path), base::json::field("size", &MediaInfo::size),
    base::json::field("sealed", &MediaInfo::sealed),
};

}  // namespace

std::string media_info_json(const MediaInfo& info) {
    return base::json::compact(kMediaInfo.object(info));
}

// Exact match in lower case and without the dot, so callers lower the extension first.
bool is_allowed_extension(std::string_view ext) noexcept {
    return std::find(kAllowed.begin(), kAllowed.end(), ext) != kAllowed.end();
}

std::string_view media_mime_type(std::string_view ext) noexcept {
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "png") return "image/png";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "pdf") return "application/pdf";
    return "application/octet-stream";
}

std::string media_data_url(std::string_view ext, std::span<const std::uint8_t> content) {
    return fmt::format("data:{};base64,{}", media_mime_type(ext), base::base64_encode(content));
}

std::string too_large_text(std::uint64_t size, std::uint64_t limit_bytes) {
    return fmt::format("attachment too large: {} \u2014 this vault's limit is {} MB (Nuvrel allows at most {} MB)",
                       size_text(size), limit_bytes / kMiB, kMaxAttachmentBytes / kMiB);
}

// A dot in first place marks a hidden file, not an extension: ".png" gives nothing, "a.tar.gz"
// gives "gz". The case is left as it is.
std::string name_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

// The name is taken only after the staged write has succeeded, so a failed write returns with the
// old file still under its name.
pages::PageResult<void> replace_media_file_at(int folder_fd, const std::string& name,
                                              std::span<const std::uint8_t> bytes) {
    auto staged = base::StagedFile::write_at(folder_fd, name, bytes);
    NUVREL_CHECK_MAP(staged, PageError::io);
    NUVREL_CHECK_MAP(staged->take_name(name), PageError::io);
    return {};
}

// Replaces an attachment that exists; a missing one reports the saved reason and is not created.
// The write goes through the folder descriptor held in `file`, not through its path. `key` is used
// only when `seal` is set.
pages::PageResult<void> rewrite_media_file(const MediaFile& file, std::span<const std::uint8_t> plaintext, bool seal,
                                           std::span<const std::uint8_t> key) {
    if (file.opened.fd() < 0) return io_errno(file.absent);
    if (!seal) return replace_media_file_at(file.folder.fd(), file.name, plaintext);
    auto sealed = crypto::seal_attachment(key, plaintext);
    if (!sealed) return std::unexpected(PageError::crypto(sealed.error().to_string()));
    return replace_media_file_at(file.folder.fd(), file.name, *sealed);
}

// Reads with pread, so the descriptor's offset does not move for a later reader. Short reads are
// continued and interrupted ones retried. A file under 16 bytes, or one that cannot be read,
// counts as not sealed.
bool probe_sealed(int fd) noexcept {
    std::array<std::uint8_t, 16> head{};
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == head.size() && crypto::is_sealed_attachment(head);
}

// O_NONBLOCK keeps the open from hanging on a named pipe. A name that cannot be opened counts as
// not sealed.
bool probe_sealed_at(int dir, const char* name, int flags) noexcept {
    const base::FileHandle file(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags));
    return file.fd() >= 0 && probe_sealed(file.fd());
}

// Extension, size and content are judged before the folder is made, so input refused for those
// leaves no empty `_media` behind.
pages::PageResult<MediaInfo> write_media_file(const fs::path& vault_dir, std::string_view folder,
                                              std::span<const std::uint8_t> content, std::string_view extension,
                                              std::uint64_t size_limit_bytes, bool encrypt,
                                              const std::optional<base::SecretBytes>& key) {
    // The folder check delete_media applies, so nothing is stored where it could not be removed.
    NUVREL_CHECK(pages::validate_folder_path(folder));
    const std::string ext = base::utf8::to_lower(extension);
    if (!is_allowed_extension(ext)) return invalid_media(fmt::format("unsupported file type: .{}", ext));
    // The lower of the two limits wins, so a vault setting can tighten the overall maximum but not
    // raise it.
    const std::uint64_t limit = std::min(size_limit_bytes, kMaxAttachmentBytes);
    if (content.size() > limit) return invalid_media(too_large_text(content.size(), limit));
    if (!content_matches(ext, content))
        return invalid_media(fmt::format("file content does not match extension .{}", ext));

    const std::string name = content_name(content, ext);
    // The folder as stored, so the reply names where the file went.
    const std::string stored_in = pages::checked_folder_path(folder);
    const std::string media_dir = stored_in + "/_media";
    auto dir = pages::resolve_vault_relative_path(vault_dir, media_dir);
    NUVREL_CHECK(dir);
    // Made and held: the file is written into that folder whatever its path leads to meanwhile.
    auto open = pages::make_vault_folder(vault_dir, media_dir);
    NUVREL_CHECK(open);
    // Used only for the absolute path in the reply; the write itself goes through the folder
    // descriptor.
    const fs::path target = *dir / name;
    const auto replace = [&](std::span<const std::uint8_t> bytes) {
        return replace_media_file_at(open->fd(), name, bytes);
    };

    // `size` is that of the content as given, even when the stored file is sealed.
    MediaInfo info{fmt::format("{}/_media/{}", stored_in, name), "_media/" + name, base::utf8::lossy(target.native()),
                   content.size(), encrypt};
    // Sealing writes the file even if the name exists, so an earlier plain copy of the same
    // content is replaced by the sealed one.
    if (encrypt) {
        if (!key) return std::unexpected(PageError::crypto("the vault must be unlocked to encrypt an attachment"));
        auto sealed = crypto::seal_attachment(*key, content);
        if (!sealed) return std::unexpected(PageError::crypto(sealed.error().to_string()));
        NUVREL_CHECK(replace(*sealed));
        return info;
    }
    // The same name means the same content: a sealed copy stays sealed.
    if (probe_sealed_at(open->fd(), name.c_str(), O_NOFOLLOW)) {
        // The reply tells what is on disk, not what was asked for: `encrypt` was false here.
        info.sealed = true;
        return info;
    }
    NUVREL_CHECK(replace(content));
    return info;
}

pages::PageResult<MediaContent> read_media_file(const MediaFile& file, const std::optional<base::SecretBytes>& key) {
    const int fd = file.opened.fd();
    if (fd < 0) return io_errno(file.absent);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io_errno();
    // O_NONBLOCK lets a pipe or directory be opened without waiting, so the type is checked here
    // before any read.
    if (!S_ISREG(st.st_mode))
        return std::unexpected(
            PageError::io(base::IoError::other(file.path.filename().string() + " is not a regular file")));
    // The descriptor belongs to the MediaFile and may have been read before; reading starts at the
    // beginning each time.
    if (::lseek(fd, 0, SEEK_SET) != 0) return io_errno();
    auto text = base::read_to_end(fd, static_cast<std::size_t>(st.st_size));
    NUVREL_CHECK_MAP(text, PageError::io);
    MediaContent out;
    const auto bytes = base::as_bytes(*text);
    // The content itself decides whether a key is needed, so sealed and plain files can lie side
    // by side in one folder.
    if (crypto::is_sealed_attachment(bytes)) {
        if (!key) {
            base::secure_zero(text->data(), text->size());
            return std::unexpected(PageError::crypto("this attachment is encrypted; unlock the vault to open it"));
        }
        auto opened = crypto::open_sealed_attachment(*key, bytes);
        if (!opened) return std::unexpected(PageError::crypto(opened.error().to_string()));
        out.bytes = std::move(*opened);
        out.sealed = true;
        return out;
    }
    // `bytes` is a view into `text`, so the copy must be made before the buffer is wiped.
    out.bytes.assign(bytes.begin(), bytes.end());
    base::secure_zero(text->data(), text->size());
    return out;
}

namespace {

// The attachment's vault-relative place, "<folder>/_media/<name>", once both are judged.
pages::PageResult<std::string> media_place(std::string_view folder, std::string_view md_path) {
    NUVREL_CHECK(pages::validate_folder_path(folder));
    constexpr std::string_view prefix = "_media/";
    if (!md_path.starts_with(prefix)) return invalid_media(fmt::format("not a media path: {}", md_path));
    const std::string_view rest = md_path.substr(prefix.size());
    // The rest must be one plain file name. Refusing a leading dot also rules out ".." and hidden
    // files; refusing both slashes keeps it from naming a subfolder.
    if (rest.empty() || rest.front() == '.' || rest.find_first_of("/\\") != std::string_view::npos)
        return invalid_media(fmt::format("not a media path: {}", md_path));
    const auto dot = rest.rfind('.');
    // A name without a dot yields an empty extension, which is not on the list and is refused
    // below.
    const std::string ext =
        base::utf8::to_lower(dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1));
    if (!is_allowed_extension(ext)) return invalid_media(fmt::format("unsupported file type: .{}", ext));
    return fmt::format("{}/_media/{}", pages::checked_folder_path(folder), rest);
}

// Splits at the first marker: "notes/_media/a.png" becomes folder "notes" and "_media/a.png". With
// a second marker, the part after the first contains a slash, and media_place refuses it.
pages::PageResult<std::string> reference_place(std::string_view rel_path) {
    constexpr std::string_view marker = "/_media/";
    const auto at = rel_path.find(marker);
    if (at == std::string_view::npos) return invalid_media("path is not a media file");
    return media_place(rel_path.substr(0, at), fmt::format("_media/{}", rel_path.substr(at + marker.size())));
}

// A file that is not there is no error here. The result comes back with a negative descriptor and
// the reason in `absent`, ENOENT unless something else blocked the way, and the caller decides
// what that means.
pages::PageResult<MediaFile> reach_media_file(const fs::path& vault_dir, const std::string& place, int flags) {
    auto entry = pages::reach_vault_entry(vault_dir, place, flags);
    NUVREL_CHECK(entry);
    MediaFile out{vault_dir / place, std::move(entry->folder), std::move(entry->name), std::move(entry->opened)};
    if (out.opened.fd() < 0) out.absent = entry->blocked ? entry->blocked : ENOENT;
    return out;
}

}  // namespace

pages::PageResult<MediaFile> open_media_file(const fs::path& vault_dir, std::string_view folder,
                                             std::string_view md_path) {
    auto place = media_place(folder, md_path);
    NUVREL_CHECK(place);
    return reach_media_file(vault_dir, *place, O_RDONLY | O_NONBLOCK);
}

pages::PageResult<MediaFile> open_media_reference(const fs::path& vault_dir, std::string_view rel_path) {
    auto place = reference_place(rel_path);
    NUVREL_CHECK(place);
    return reach_media_file(vault_dir, *place, O_RDONLY | O_NONBLOCK);
}

// O_PATH reaches the entry without opening its content, so no read permission on the file is
// needed. A path whose file does not exist yet still passes.
pages::PageResult<fs::path> validate_media_path(const fs::path& vault_dir, std::string_view folder,
                                                std::string_view md_path) {
    auto place = media_place(folder, md_path);
    NUVREL_CHECK(place);
    auto file = reach_media_file(vault_dir, *place, O_PATH);
    NUVREL_CHECK(file);
    return std::move(file->path);
}

pages::PageResult<void> delete_media_file(const fs::path& vault_dir, std::string_view rel_path) {
    auto place = reference_place(rel_path);
    NUVREL_CHECK(place);
    // The name itself, in the folder reached: a link there is opened as the link.
    auto entry = pages::reach_vault_entry(vault_dir, *place, O_PATH, false);
    NUVREL_CHECK(entry);
    // Nothing to delete counts as success, so a repeated delete does not fail. The ENOENT test
    // below covers a file that vanishes in between.
    if (entry->opened.fd() < 0) return {};
    struct stat st {};
    if (::fstat(entry->opened.fd(), &st) != 0) return io_errno();
    // A link that leads out of the vault or nowhere is refused as its path is.
    if (S_ISLNK(st.st_mode)) NUVREL_CHECK(pages::reach_vault_entry(vault_dir, *place, O_PATH));
    // Removes the name relative to the folder already reached, so a path that changes meanwhile
    // does not redirect the delete. Without AT_REMOVEDIR a directory is refused.
    if (::unlinkat(entry->folder.fd(), entry->name.c_str(), 0) != 0 && errno != ENOENT) return io_errno();
    return {};
}

// Links are resolved before the location is judged, so a link in the home folder pointing
// elsewhere is refused by its target. The file must exist, since canonical fails otherwise. Pass
// the returned path, not the original, to SourceFile::open.
pages::PageResult<fs::path> check_source_path_allowed(std::string_view source_path) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(std::string(source_path)), ec);
    if (ec)
        return invalid_media(
            fmt::format("cannot resolve path {}: {}", source_path, base::IoError::from_error_code(ec).to_string()));
    if (!allowed_location(canonical)) return invalid_media(outside_text(source_path));
    return canonical;
}

pages::PageResult<SourceFile> SourceFile::open(const fs::path& canonical, std::string_view as_sent) {
    // No link is followed at the last step: the canonical path names the file itself.
    const int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return io_errno();
    // From here the object owns the descriptor, so each early return below closes it.
    SourceFile file(fd, 0);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io_errno();
    file.size_ = static_cast<std::uint64_t>(st.st_size);
    // A folder on the way could have been swapped for a link: judge where the descriptor is.
    std::error_code ec;
    // The kernel's link for a descriptor gives the path of the file actually opened, whatever the
    // names on the way point to now.
    const fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    if (ec || !allowed_location(real)) return invalid_media(outside_text(as_sent));
    return file;
}

SourceFile::~SourceFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Returns at most cap + 1 bytes. A result longer than `cap` tells the caller that the file is too
// large without reading it all: with cap 100, a 5000-byte file yields 101 bytes.
pages::PageResult<std::vector<std::uint8_t>> SourceFile::read(std::uint64_t cap) {
    std::vector<std::uint8_t> out;
    const std::uint64_t want = cap + 1;
    // One byte more than the recorded size leaves room for the read that meets the end, so an
    // unchanged file needs no second allocation.
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, size_ + 1)));
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            if (out.size() >= want) break;
            // Reached when the file has more bytes than fstat reported. The buffer then grows by
            // doubling, but not beyond `want`.
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, out.size() * 2 + 4096)));
        }
        const ssize_t n = ::read(fd_, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_errno();
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

}  // namespace nuvrel::media
