#pragma once
// A snapshot of the open vault computed from its page files: pages, folders, secret blocks,
// tags, bytes, the spread over folders and the most used tags. Nothing is stored.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace nuvrel::utilities {

struct VaultStatsReport {
    std::uint64_t total_pages = 0;
    std::uint64_t total_folders = 0;  // distinct front-matter folder texts, "" included
    std::uint64_t total_secrets = 0;  // block openers outside code fences
    std::uint64_t total_tags = 0;     // distinct tag texts, case kept
    std::uint64_t total_size_bytes = 0;
    std::vector<std::pair<std::string, std::uint64_t>> pages_by_folder;  // first-seen order
    double avg_secrets_per_page = 0.0;
    std::vector<std::pair<std::string, std::uint64_t>> top_tags;  // at most 20, most used first
};

VaultStatsReport compute_vault_stats(const std::filesystem::path& vault_dir);

// Keys in field order; `pages_by_folder` an object, `top_tags` an array of [tag, count].
std::string vault_stats_json(const VaultStatsReport& report);

}  // namespace nuvrel::utilities
