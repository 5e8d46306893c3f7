#pragma once
// The trash: `.securenotes/trash/<id>.md` (the page file as it was) and `<id>.json` (its record).
// Entry ids are the move time in Unix milliseconds, "-" and a slug of the page id.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "pages/page.hpp"

namespace nuvrel::pages {

struct TrashEntry {
    std::string id;
    std::string original_path;
    std::string title;
    std::string folder;
    bool encrypted = false;
    UtcDateTime deleted_at;
    UtcDateTime purge_at;
    friend bool operator==(const TrashEntry&, const TrashEntry&) = default;
};

std::filesystem::path trash_dir(const std::filesystem::path& vault_dir);
// Retention clamped to 7..90 days.
std::uint32_t effective_retention_days(std::uint32_t days) noexcept;
// Letters, digits and "-" of the page id, at most 48; "page" when none.
std::string trash_slug(std::string_view page_id);
bool is_trash_entry_id(std::string_view id) noexcept;

PageResult<TrashEntry> move_page_to_trash(const std::filesystem::path& vault_dir, std::string_view page_path,
                                          std::uint32_t retention_days,
                                          const base::Clock& clock = base::system_clock());
// Newest deletion first.
PageResult<std::vector<TrashEntry>> list_trash_entries(const std::filesystem::path& vault_dir,
                                                       std::uint32_t retention_days);
PageResult<void> purge_trash_entry(const std::filesystem::path& vault_dir, std::string_view id);

// {"id":...,"original_path":...,"title":...,"folder":...,"encrypted":...,"deleted_at":...,"purge_at":...}
std::string trash_entry_json(const TrashEntry& e);

}  // namespace nuvrel::pages
