#pragma once
// Turning a markdown file dropped into the vault's `.inbox` into a page: which entries qualify,
// the small title/folder/tags header, and the import with its quarantine in `.inbox/failed`.
// Outcomes are logged (target nuvrel_lib::inbox); nothing here returns an error.
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"

namespace nuvrel::search {
class SearchState;
}
namespace nuvrel::history {
class GitState;
}

namespace nuvrel::inbox {

inline constexpr std::string_view kInboxTarget = "nuvrel_lib::inbox";
// A path as the log shows it; bytes that are not UTF-8 are replaced.
std::string shown_path(const std::filesystem::path& p);
// Larger files never import: they go to the quarantine unread.
inline constexpr std::uint64_t kMaxInboxFileBytes = 10u * 1024 * 1024;

struct InboxFrontMatter {
    std::optional<std::string> title;
    std::string folder = "general";
    std::vector<std::string> tags;
    std::string body;
    bool operator==(const InboxFrontMatter&) const = default;
};

// The header is "---\n", lines, "\n---\n" at the very start; only its title, folder and tags
// lines count. Without one the whole text is the body.
InboxFrontMatter parse_inbox_front_matter(std::string_view text);

// The page title: the header's title, else the first "# " heading of the body, else the file stem.
std::string inbox_page_title(const InboxFrontMatter& fm, const std::filesystem::path& file);

// True for an entry named "*.md" directly in the inbox that is no link and lies inside it.
bool resolve_inbox_path(const std::filesystem::path& path, const std::filesystem::path& inbox_dir);

// Sources that were imported but could not be deleted because they had been moved away in the
// meantime. One that comes back unchanged is the same file: it is deleted, not imported again.
// Only a digest of the text is kept, never the text.
class ImportedSources {
public:
    struct Source {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t mtime_sec = 0;
        std::int64_t mtime_nsec = 0;
        std::array<std::uint8_t, 32> digest{};
        bool operator==(const Source&) const = default;
    };
    void remember(const Source& s);
    // True once for a remembered source, which is then forgotten.
    bool take(const Source& s);

private:
    static constexpr std::size_t kKept = 64;
    std::mutex mutex_;
    std::deque<Source> kept_;
};

// Where an import reports to; absent pieces are skipped.
struct IngestContext {
    std::filesystem::path vault_dir;
    std::span<const std::uint8_t> key;
    search::SearchState* search = nullptr;
    history::GitState* git = nullptr;
    base::EventSink* events = nullptr;
    const base::Clock* clock = nullptr;   // null: the system clock
    ImportedSources* imported = nullptr;  // null: every read file is imported
};

void ingest_inbox_file(const std::filesystem::path& path, const IngestContext& ctx);

// Moves the file into `.inbox/failed` without ever replacing a file there.
void quarantine_inbox_file(const std::filesystem::path& path, const std::filesystem::path& vault_dir,
                           const base::Clock& clock = base::system_clock());

}  // namespace nuvrel::inbox
