/*
 * Turns a file's stat into the 24 bytes of text a document keeps, and back into a PageStamp to
 * compare. Both encoders share one layout and differ in when they give a stamp at all. An empty
 * string means no stamp and decodes to none.
 */
#include "search/page_stamp.hpp"

#include <cstring>

#include "base/file_stamp.hpp"

namespace nuvrel::search {

namespace {

constexpr std::size_t kStampBytes = 24;

// Lowest byte first on every machine: 258 becomes 2, 1 and six zero bytes.
void put(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t take(std::string_view text, std::size_t at) {
    std::uint64_t v = 0;
    // Without the unsigned char, a byte of 0x80 or more could sign-extend over the higher ones.
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[at + i])) << (8 * i);
    return v;
}

}  // namespace

PageStamp page_stamp_of(const struct ::stat& st) noexcept {
    return PageStamp{static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<PageStamp> page_stamp(const std::filesystem::path& path) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return page_stamp_of(st);
}

namespace {

std::string encoded(const struct ::stat& st) {
    const PageStamp s = page_stamp_of(st);
    std::string out;
    out.reserve(kStampBytes);
    // This order fixes the offsets 0, 8 and 16 that decode_page_stamp reads.
    put(out, static_cast<std::uint64_t>(s.size));
    put(out, static_cast<std::uint64_t>(s.mtime_ns));
    put(out, s.ino);
    return out;
}

}  // namespace

std::string encode_page_stamp(const struct ::stat& st, std::int64_t read_began_ns) {
    // Only the modification time is compared: a change of the inode alone (a rename, a mode)
    // leaves the text as it was.
    base::FileStamp judged = base::file_stamp_of(st);
    judged.ctime_ns = judged.mtime_ns;
    if (!S_ISREG(st.st_mode) || !base::file_stamp_settled(judged, read_began_ns)) return {};
    return encoded(st);
}

std::string written_page_stamp(int fd) {
    struct stat st {};
    // Asks the descriptor, not a path, so a file renamed into place meanwhile cannot lend its
    // stamp.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return encoded(st);
}

std::optional<PageStamp> decode_page_stamp(std::string_view text) noexcept {
    // Checked first because take() indexes without bounds.
    if (text.size() != kStampBytes) return std::nullopt;
    return PageStamp{static_cast<std::int64_t>(take(text, 0)), static_cast<std::int64_t>(take(text, 8)),
                     take(text, 16)};
}

}  // namespace nuvrel::search
