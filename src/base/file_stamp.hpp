#pragma once
// What tells one state of a file from another without reading it, for readers that keep what
// they parsed from a small file and read it again only once it changed.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/io_error.hpp"
#include "base/secret.hpp"

namespace nuvrel::base {

struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// For a reader that takes stamps itself: the stamp of a stat, the clock a read begins by, whether
// a stamp taken before the read (and equal after it) is settled enough to stand for the text,
// and whether the file system of an open file keeps stamps of its own. The rules of
// read_file_stamped below.
FileStamp file_stamp_of(const struct ::stat& st) noexcept;
std::int64_t file_stamp_clock_ns() noexcept;
bool file_stamp_settled(const FileStamp& s, std::int64_t read_began_ns) noexcept;
bool file_stamps_are_own(int fd) noexcept;

// The stamp of what `path` leads to now (links followed, as an open does); none when it cannot
// be looked at.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path) noexcept;

struct StampedText {
    std::string text;
    // Set only when a later stamp equal to it proves the file still holds `text`: the file did not
    // change while it was read, its last change lies further back than its file system's timestamp
    // granularity (a change within the same tick can leave every field as it was), and that file
    // system's stamps are its own (a network file system's may lag behind what an open sees).
    std::optional<FileStamp> stamp;
};

// Reads a whole file as read_file does, with the stamp that may stand for its text.
std::expected<StampedText, IoError> read_file_stamped(const std::filesystem::path& path);

// The same for text to be wiped on release: read in pieces, no copy left behind.
struct StampedSecretText {
    SecretString text;
    std::optional<FileStamp> stamp;  // as StampedText's
};
std::expected<StampedSecretText, IoError> read_secret_file_stamped(const std::filesystem::path& path);

}  // namespace nuvrel::base
