#pragma once
// Consolidation: the vault's credentials grouped by site (the plan, which carries no secret
// value), and the run that merges each site's source pages into one page in a target folder.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "pages/page.hpp"

namespace nuvrel::utilities {

struct ConsolidateEntry {
    std::string page_title;
    std::string page_path;
    std::string label;
    std::string domain;
    std::string updated_at;  // RFC 3339 with "+00:00"
    bool operator==(const ConsolidateEntry&) const = default;
};

struct ConsolidateGroup {
    std::string domain;
    std::vector<ConsolidateEntry> entries;
    bool operator==(const ConsolidateGroup&) const = default;
};

struct ConsolidatePlan {
    std::vector<ConsolidateGroup> groups;
    std::uint64_t total_secrets = 0;
    std::uint64_t total_pages_scanned = 0;
    bool operator==(const ConsolidatePlan&) const = default;
};

// A plan handed back holds at most this many entries.
inline constexpr std::size_t kMaxConsolidateEntries = 10000;

// The site of a block's site value: lower-cased, one "https://" or "http://" cut, path and
// port cut; "other" when nothing is left.
std::string consolidate_domain(std::string_view site_value);

// The entries of one page whose blocks are already decrypted, in body order.
std::vector<ConsolidateEntry> consolidate_entries_of(const pages::Page& page, std::string_view plain_body);

// Every page whose front-matter folder is one of `source_folders` (all pages when empty),
// grouped by domain: byte order, "other" last.
pages::PageResult<ConsolidatePlan> build_consolidate_plan(const std::filesystem::path& vault_dir,
                                                          std::span<const std::uint8_t> key,
                                                          const std::vector<std::string>& source_folders);

std::string consolidate_plan_json(const ConsolidatePlan& plan);
// Every key of every record required; each record may be an array of its values in field order.
// More than kMaxConsolidateEntries entries is refused.
std::expected<ConsolidatePlan, std::string> read_consolidate_plan(std::string_view json_text);

// Whether the text holds anything besides secret blocks, blank lines and "Imported from" or
// "fav:" lines.
bool page_has_other_content(std::string_view text);

// The page directly in `folder` whose title equals the domain after lower-casing (stored body).
std::optional<pages::Page> find_domain_page(const std::filesystem::path& vault_dir, std::string_view folder,
                                            std::string_view domain);

struct ConsolidateResult {
    std::uint64_t pages_created = 0;
    std::uint64_t pages_merged = 0;
    std::uint64_t secrets_moved = 0;
    std::uint64_t source_pages_deleted = 0;
    std::vector<std::string> source_folders_deleted;
    std::vector<std::string> folders_created;
    bool operator==(const ConsolidateResult&) const = default;
};

struct ConsolidateProgress {
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::string current_domain;
    std::uint64_t pages_created = 0;
    std::uint64_t secrets_moved = 0;
};

std::string consolidate_result_json(const ConsolidateResult& result);
std::string consolidate_progress_json(const ConsolidateProgress& progress);
// "consolidate-progress" to every window; a failure to emit is nobody's concern.
void emit_consolidate_progress(base::EventSink& events, const ConsolidateProgress& progress);

struct ConsolidateOptions {
    std::string target_folder;  // empty: "credentials"
    std::vector<std::string> source_folders;
    bool test_mode = false;
    std::uint64_t test_limit = 0;  // test mode only; 0: every group
};

// What a run changed on disk, for the index and the history, also when it failed part way.
struct ConsolidateChanges {
    std::vector<pages::Page> written;  // bodies with every secret redacted
    std::vector<std::string> deleted_ids;
    std::vector<std::string> deleted_paths;
    bool any() const noexcept { return !written.empty() || !deleted_ids.empty() || !deleted_paths.empty(); }
};

struct ConsolidateRun {
    ConsolidateChanges changes;
    pages::PageResult<ConsolidateResult> result = ConsolidateResult{};
};

// The run. A source page is deleted only when it was copied in this run, its file is unchanged
// since, it holds nothing but blocks and the domain page read back holds its section.
ConsolidateRun execute_consolidation(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> key,
                                     const ConsolidatePlan& plan, const ConsolidateOptions& options,
                                     base::EventSink& events, const base::Clock& clock = base::system_clock());

}  // namespace nuvrel::utilities
