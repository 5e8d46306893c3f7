#pragma once
// What the index keeps of the page file each document was read from, so that an open can tell
// the files changed since without reading them: size, modification time and inode.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuvrel::search {

struct PageStamp {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t ino = 0;
    bool operator==(const PageStamp&) const = default;
};

PageStamp page_stamp_of(const struct ::stat& st) noexcept;
// What `path` leads to now; none when it cannot be looked at or is not a regular file.
std::optional<PageStamp> page_stamp(const std::filesystem::path& path) noexcept;
// The document's `file_stamp`: a stat taken before the file was read (`read_began_ns` by
// base::file_stamp_clock_ns, before the stat); empty while the file's last modification is too recent
// to tell it from a change within the same timestamp step.
std::string encode_page_stamp(const struct ::stat& st, std::int64_t read_began_ns);
// The same for the file the program has just written itself, open as `fd`: its bytes are the
// document's whatever the time, so the stamp stands at once. Empty when it cannot be looked at.
std::string written_page_stamp(int fd);
std::optional<PageStamp> decode_page_stamp(std::string_view text) noexcept;

}  // namespace nuvrel::search
