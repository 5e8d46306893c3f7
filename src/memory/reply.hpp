#pragma once
// What a memory route hands back: the single-memory reply (page JSON, staleness, review
// state, read counts, warnings, the cut), the listing element, and the cuts of a long body.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "memory/reads.hpp"
#include "memory/store.hpp"

namespace nuvrel::memory {

struct ContentCut {
    std::string content;
    std::uint64_t total_bytes = 0;
    bool truncated = false;
    bool operator==(const ContentCut&) const = default;
};

// At most `max_bytes` of whole lines and whole secret blocks, from the start or (tail) the end.
ContentCut cut_memory_content(std::string_view body, std::uint64_t max_bytes, bool tail);

// updated_at with "+00:00".
std::string memory_etag(const PageMeta& meta);

struct MemoryReply {
    std::string etag;
    std::string json;  // compact
};
// An unreviewed page's content goes inside the one wrapper, any other tag in it neutralised,
// and a warning is added.
MemoryReply memory_page_reply(const std::filesystem::path& vault, Page page, std::vector<std::string> warnings,
                              const std::optional<ContentCut>& cut, const base::UtcDateTime& now);
MemoryReply memory_page_reply(const ReadMap& reads, Page page, std::vector<std::string> warnings,
                              const std::optional<ContentCut>& cut, const base::UtcDateTime& now);

// [{"meta","path","snippet","stale","reviewed","read_count","last_read"},...]
std::string memory_list_json(const std::vector<MemoryPageEntry>& entries, const ReadMap& reads,
                             const base::UtcDateTime& now);
// [{"meta","content","path"},...] with the bodies as stored.
std::string page_records_json(const std::vector<Page>& pages);

// Views into the text split; no copy of it, so a decrypted body is not spread over the heap.
struct SplitSections {
    std::string_view preamble;
    std::vector<std::string_view> sections;
};
// "## " headings outside fences and secret blocks start sections; preamble + sections is the body.
SplitSections split_memory_sections(std::string_view text);

}  // namespace nuvrel::memory
