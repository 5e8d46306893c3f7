#pragma once
// Compaction of a long memory: its first sections stay, the later ones move into a dated
// archive memory of the same namespace.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "memory/store.hpp"

namespace nuvrel::memory {

struct Compaction {
    std::uint64_t kept_sections = 0;
    std::uint64_t moved_sections = 0;
    std::string page_title;
    // Set only when sections moved: the archive's title and the paths of both pages written.
    std::optional<std::string> archive_title;
    std::string archive_path;
    std::string page_path;
};

struct CompactionFailure {
    PageError error;
    std::optional<std::string> archive_path;  // the archive, when it was written before the failure
};

// Sections as split_memory_sections finds them in the opened body. The preamble and the first
// `keep_sections` (10 when absent, at least 1) stay; when there are more, the rest go to
// "<title> archive <YYYY-MM-DD>" (created episodic with tags memory and archive, or appended
// to), then the page is rewritten with what stays, keeping its tags, ttl and custom fields.
// The caller holds lock_memory_writes. Every decrypted copy made here is wiped before return,
// whichever way it returns.
std::expected<Compaction, CompactionFailure> compact_memory(const std::filesystem::path& vault, std::string_view ns,
                                                            std::string_view title,
                                                            std::optional<std::uint64_t> keep_sections,
                                                            std::span<const std::uint8_t> key,
                                                            const MemoryWriter& writer, const base::Clock& clock);

}  // namespace nuvrel::memory
