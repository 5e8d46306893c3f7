#include "pages/listing_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <span>

#include "base/files.hpp"

namespace fs = std::filesystem;

namespace nuvrel::pages {
namespace listing_file_detail {
namespace {

// The format's name and version: a file of any other is not read.
constexpr std::string_view kMagic{"nuvrel listing\0\x01", 16};
// Far above any vault's listing: a size beyond it is not a file of ours.
constexpr std::int64_t kMostBytes = std::int64_t{4} << 30;

constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ULL;

constexpr const char* kPrivateDir = ".securenotes";
constexpr const char* kFileName = "page-listing";

std::uint64_t word_at(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Tells a damaged file from the one written: four independent lanes, so it keeps up with the read.
std::uint64_t checksum(std::string_view b) {
    std::uint64_t h[4] = {kMix, kMix ^ 1, kMix ^ 2, kMix ^ 3};
    std::size_t i = 0;
    for (; i + 32 <= b.size(); i += 32)
        for (int l = 0; l < 4; ++l) h[l] = std::rotl((h[l] ^ word_at(b.data() + i + 8 * l)) * kMix, 31);
    std::uint64_t r = b.size();
    for (const std::uint64_t lane : h) r = std::rotl((r ^ lane) * kMix, 27);
    for (; i < b.size(); ++i) r = (r ^ static_cast<unsigned char>(b[i])) * kMix;
    return r ^ (r >> 32);
}

template <class T>
void put(std::string& out, T v) {
    char raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    out.append(raw, sizeof(T));
}
void put_text(std::string& out, std::string_view text) {
    put(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Reads the parts of the file in order; any read past its end makes it damaged.
struct Reader {
    std::string_view rest;
    bool ok = true;

    template <class T>
    T get() {
        T v{};
        if (rest.size() < sizeof(T)) {
            ok = false;
            return v;
        }
        std::memcpy(&v, rest.data(), sizeof(T));
        rest.remove_prefix(sizeof(T));
        return v;
    }
    std::string_view text() {
        const auto n = get<std::uint32_t>();
        if (!ok || rest.size() < n) {
            ok = false;
            return {};
        }
        const std::string_view t = rest.substr(0, n);
        rest.remove_prefix(n);
        return t;
    }
};

std::string vault_key(const fs::path& vault_dir) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(vault_dir, ec);
    return (ec ? vault_dir : absolute).lexically_normal().native();
}

// The file `path` names, opened for reading when it is a regular file of this user that a link
// does not lead to and a read never waits on.
std::optional<base::FileHandle> open_own_file(const fs::path& path, struct ::stat& st) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    base::FileHandle file(fd);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    return file;
}

}  // namespace
}  // namespace listing_file_detail

std::string code_listing_file_tags(const std::vector<std::string>& tags) {
    std::string out;
    for (const std::string& t : tags) listing_file_detail::put_text(out, t);
    return out;
}

fs::path listing_file_path(const fs::path& vault_dir) {
    return vault_dir / listing_file_detail::kPrivateDir / listing_file_detail::kFileName;
}

fs::path vault_folder_file(const fs::path& dir, std::string_view prefix, const fs::path& vault_dir) {
    const std::string key = listing_file_detail::vault_key(vault_dir);
    // FNV-1a: the name needs only to spread; the file itself names the folder it is for.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : key) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
    return dir / (std::string(prefix) + name);
}

fs::path old_listing_file_path(const fs::path& dir, const fs::path& vault_dir) {
    return vault_folder_file(dir, "listing-", vault_dir);
}

std::expected<void, base::IoError> write_listing_file(const fs::path& vault_dir, std::int64_t taken_ns,
                                                      const std::vector<ListingFileRecord>& records) {
    using namespace listing_file_detail;
    std::size_t size = kMagic.size() + 64;
    for (const ListingFileRecord& r : records) size += r.path.size() + r.json.size() + r.tags.size() + 80;
    std::string out;
    out.reserve(size);
    out.append(kMagic);
    put(out, taken_ns);
    put_text(out, vault_key(vault_dir));
    put(out, static_cast<std::uint64_t>(records.size()));
    for (const ListingFileRecord& r : records) {
        put_text(out, r.path);
        put(out, static_cast<std::uint64_t>(r.stamp.dev));
        put(out, static_cast<std::uint64_t>(r.stamp.ino));
        put(out, static_cast<std::uint32_t>(r.stamp.mode));
        put(out, r.stamp.size);
        put(out, r.stamp.mtime_ns);
        put(out, r.stamp.ctime_ns);
        put(out, r.seconds);
        put(out, r.nanos);
        put(out, static_cast<std::uint8_t>(r.pinned));
        put_text(out, r.json);
        put_text(out, r.tags);
    }
    put(out, checksum(out));
    const fs::path dir = vault_dir / kPrivateDir;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
    const base::FileHandle folder(fd);
    return base::write_whole_file_at(fd, kFileName,
                                     std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()),
                                     base::NewFileMode::owner_only);
}

std::optional<ListingFile> read_listing_file(const fs::path& vault_dir) {
    using namespace listing_file_detail;
    struct ::stat st {};
    const auto file = open_own_file(listing_file_path(vault_dir), st);
    if (!file || (st.st_mode & 077) != 0 || st.st_size < static_cast<off_t>(kMagic.size() + 8) ||
        st.st_size > kMostBytes)
        return std::nullopt;
    const int fd = file->fd();
    ListingFile out;
    const auto size = static_cast<std::size_t>(st.st_size);
    // Left uncleared: every byte is read over it.
    out.bytes = std::make_unique_for_overwrite<char[]>(size);
    for (std::size_t at = 0; at < size;) {
        const ssize_t n = ::read(fd, out.bytes.get() + at, size - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        at += static_cast<std::size_t>(n);
    }
    const std::string_view all(out.bytes.get(), size);
    const std::string_view body = all.substr(0, size - 8);
    std::uint64_t sum = 0;
    std::memcpy(&sum, all.data() + body.size(), 8);
    if (!body.starts_with(kMagic) || sum != checksum(body)) return std::nullopt;
    Reader in{body.substr(kMagic.size())};
    out.written_ns = in.get<std::int64_t>();
    if (in.text() != vault_key(vault_dir)) return std::nullopt;
    const auto count = in.get<std::uint64_t>();
    // Each record takes far more than a byte: a count beyond the bytes left is damage.
    if (!in.ok || count > in.rest.size()) return std::nullopt;
    out.records.resize(count);
    for (ListingFileRecord& r : out.records) {
        r.path = in.text();
        r.stamp.dev = static_cast<dev_t>(in.get<std::uint64_t>());
        r.stamp.ino = static_cast<ino_t>(in.get<std::uint64_t>());
        r.stamp.mode = static_cast<mode_t>(in.get<std::uint32_t>());
        r.stamp.size = in.get<std::int64_t>();
        r.stamp.mtime_ns = in.get<std::int64_t>();
        r.stamp.ctime_ns = in.get<std::int64_t>();
        r.seconds = in.get<std::int64_t>();
        r.nanos = in.get<std::uint32_t>();
        r.pinned = in.get<std::uint8_t>() != 0;
        r.json = in.text();
        r.tags = in.text();
    }
    if (!in.ok || !in.rest.empty()) return std::nullopt;
    return out;
}

void remove_old_listing_file(const fs::path& dir, const fs::path& vault_dir) {
    using namespace listing_file_detail;
    const fs::path path = old_listing_file_path(dir, vault_dir);
    struct ::stat st {};
    const auto file = open_own_file(path, st);
    if (!file) return;
    // Only the head is needed: the format's name, the time taken and the folder it was written for.
    const std::string key = vault_key(vault_dir);
    std::string head(kMagic.size() + 8 + 4 + key.size(), '\0');
    std::size_t at = 0;
    while (at < head.size()) {
        const ssize_t n = ::read(file->fd(), head.data() + at, head.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
    Reader in{head};
    if (!in.rest.starts_with(kMagic)) return;
    in.rest.remove_prefix(kMagic.size());
    (void)in.get<std::int64_t>();
    if (in.text() != key || !in.ok) return;
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());  // only when nothing else is left in it
}

}  // namespace nuvrel::pages
