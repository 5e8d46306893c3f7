#pragma once
// The statistics history "vault-stats.json" (plain, newest 365 snapshots) and the walk that
// lists every secret block of the vault's pages.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace nuvrel::records {

inline constexpr std::size_t kStatsCap = 365;

struct FolderCount {
    std::string folder;
    std::uint32_t count = 0;
    friend bool operator==(const FolderCount&, const FolderCount&) = default;
};

struct TagCount {
    std::string tag;
    std::uint32_t count = 0;
    friend bool operator==(const TagCount&, const TagCount&) = default;
};

struct StatsSnapshot {
    std::string timestamp;
    std::uint32_t total_pages = 0;
    std::uint32_t total_secrets = 0;
    std::uint32_t total_folders = 0;
    std::vector<FolderCount> folder_counts;
    std::vector<TagCount> tag_counts;
    std::optional<float> avg_password_strength;
    friend bool operator==(const StatsSnapshot&, const StatsSnapshot&) = default;
};

// One snapshot by the reading rules (object in any key order, or the array of its seven values).
std::expected<StatsSnapshot, base::json::JsonError> read_stats_snapshot(const base::json::Value& v);
// Compact JSON, keys in field order, every key present.
std::string stats_snapshot_json(const StatsSnapshot& s);
// The whole history as a compact JSON array.
std::string stats_list_json(const std::vector<StatsSnapshot>& list);

// Oldest first; a missing or unusable file gives an empty list.
std::vector<StatsSnapshot> load_vault_stats(const std::filesystem::path& vault_dir);
// Appends a copy and keeps the newest 365.
std::expected<void, base::IoError> append_stats_snapshot(const std::filesystem::path& vault_dir,
                                                         const StatsSnapshot& snapshot);

struct SecretListing {
    std::string label;
    std::string page_title;
    std::string page_path;
    std::string folder;
    base::UtcDateTime created_at;
};

// Every secret block's label with its page, stably sorted by the lower-cased label. Never fails:
// files that cannot be read or parsed contribute nothing.
std::vector<SecretListing> walk_vault_pages(const std::filesystem::path& vault_dir);

}  // namespace nuvrel::records
