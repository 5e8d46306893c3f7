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

// The entry's record (purge_at left unset). Errors: the id test, "no trash entry {id}" when
// the ".json" file cannot be read, the JSON reader's message when it holds no record.
PageResult<TrashEntry> read_trash_record(const std::filesystem::path& vault_dir, std::string_view id);

// Writes the entry's page file back byte for byte, at its recorded path when nothing is there,
// else under a fresh name from the title and the time in the same folder, then removes the
// entry. Returns the vault-relative path written. Nothing is undone after a later failure.
PageResult<std::string> restore_trash_entry(const std::filesystem::path& vault_dir, std::string_view id,
                                            const base::Clock& clock = base::system_clock());

// {"id":...,"original_path":...,"title":...,"folder":...,"encrypted":...,"deleted_at":...,"purge_at":...}
std::string trash_entry_json(const TrashEntry& e);

}  // namespace nuvrel::pages
