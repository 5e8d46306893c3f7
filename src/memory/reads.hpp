#pragma once
// How often each memory page was read through the API, and when last: `memory-reads.json` in
// the vault's internal folder, plain JSON keyed by page id, never inside a page.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/io_error.hpp"
#include "base/time.hpp"

namespace nuvrel::memory {

struct ReadStats {
    base::UtcDateTime last_read;
    std::uint64_t read_count = 0;
    bool operator==(const ReadStats&) const = default;
};
using ReadMap = std::map<std::string, ReadStats>;

std::filesystem::path memory_reads_file(const std::filesystem::path& vault);
// A missing, unreadable or invalid file reads as no statistics.
ReadMap load_memory_reads(const std::filesystem::path& vault);
std::expected<void, base::IoError> save_memory_reads(const std::filesystem::path& vault, const ReadMap& reads);
// One counted read; load, change and save run under one process-wide lock, so concurrent
// reads lose no count.
std::expected<ReadStats, base::IoError> record_memory_read(const std::filesystem::path& vault, std::string_view page_id,
                                                           const base::Clock& clock = base::system_clock());
// Drops the page's entry, saving only when there was one.
std::expected<void, base::IoError> forget_memory_reads(const std::filesystem::path& vault, std::string_view page_id);

// The text of the file: two-space indent, no final line feed.
std::string memory_reads_json(const ReadMap& reads);
// None when the text is no statistics document.
std::optional<ReadMap> parse_memory_reads(std::string_view text);

}  // namespace nuvrel::memory
