#pragma once
// What sync remembers between runs: one record in the vault's ".securenotes/sync.json". The
// file's presence is what makes sync configured.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "sync/apply.hpp"
#include "sync/sync_error.hpp"

namespace nuvrel::sync {

// An overwritten edit to tell the user about.
struct MergeNotice {
    std::uint64_t id = 0;
    std::string at;  // RFC 3339, "+00:00"
    std::uint64_t version = 0;
    std::string path;
    std::string title;
    bool mine_lost = false;
    std::string kept_updated_at;
    std::string lost_updated_at;
    bool dismissed = false;

    friend bool operator==(const MergeNotice&, const MergeNotice&) = default;
};

// Fields in the order the file has them.
struct SyncStateV2 {
    std::uint32_t sync_version = 2;
    std::string backend;
    std::string group_id;
    std::string device_id;
    std::optional<std::string> last_synced_commit;  // written as null when none
    std::uint64_t last_synced_version = 0;
    std::string server_url;
    std::optional<base::json::Value> extra;  // written only when present
    std::vector<MergeNotice> merge_notices;  // written only when not empty
    std::optional<std::string> restore_key_published;
    std::optional<std::string> vault_id;
};

inline constexpr std::size_t kMaxMergeNotices = 100;

// ".securenotes/sync.json" of the vault folder.
std::filesystem::path sync_state_path(const std::filesystem::path& vault);

// None when the file's metadata cannot be had (as a rule: no file). Never creates anything.
std::expected<std::optional<SyncStateV2>, SyncError> read_sync_state(const std::filesystem::path& vault);
// Replaces the whole file atomically.
std::expected<void, SyncError> write_sync_state(const std::filesystem::path& vault, const SyncStateV2& state);

// The file's text: pretty JSON, two spaces a level, no line feed at the end.
std::string sync_state_text(const SyncStateV2& state);
// The reading rules of the file's text; errors are the JSON variant.
std::expected<SyncStateV2, SyncError> parse_sync_state(std::string_view text);

// The notices as sync.json and the notices reply write them: [{"id","at","version","path","title",
// "mine_lost","kept_updated_at","lost_updated_at","dismissed"}].
nlohmann::ordered_json merge_notices_json(std::span<const MergeNotice> notices);

// Appends one notice per resolved path of the bundle of `version`, then trims the list to
// kMaxMergeNotices: dismissed notices go first, then the oldest.
void record_merge_notices(SyncStateV2& state, std::uint64_t version, std::span<const ResolvedConflict> resolved,
                          const base::UtcDateTime& now);

}  // namespace nuvrel::sync
