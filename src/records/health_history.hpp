#pragma once
// The password-health history "password-health.json" (encrypted, compact, newest 100
// snapshots): the points from which the interface draws the health score over time.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "base/json.hpp"

namespace nuvrel::records {

inline constexpr std::size_t kHealthHistoryCap = 100;

struct PasswordHealthSnapshot {
    std::string timestamp;
    std::uint32_t score = 0;
    std::uint32_t total_credentials = 0;
    std::uint32_t weak_count = 0;
    std::uint32_t reused_count = 0;
    std::uint32_t old_count = 0;
    std::uint32_t compromised_count = 0;
    std::vector<std::string> weak_credentials;
    std::vector<std::string> reused_credentials;
    std::vector<std::string> compromised_credentials;
    friend bool operator==(const PasswordHealthSnapshot&, const PasswordHealthSnapshot&) = default;
};

// One snapshot by the reading rules (object in any key order, or the array of its ten values).
std::expected<PasswordHealthSnapshot, base::json::JsonError> read_health_snapshot(const base::json::Value& v);
// Compact JSON, keys in field order.
std::string health_snapshot_json(const PasswordHealthSnapshot& s);
std::string health_snapshots_json(const std::vector<PasswordHealthSnapshot>& list);

// Oldest first; a missing or unusable file (one bad snapshot included) gives an empty list.
std::vector<PasswordHealthSnapshot> load_health_history(const std::filesystem::path& vault_dir,
                                                        std::span<const std::uint8_t> key);
// Appends a copy and keeps the newest 100.
std::expected<void, base::IoError> append_health_snapshot(const std::filesystem::path& vault_dir,
                                                          std::span<const std::uint8_t> key,
                                                          const PasswordHealthSnapshot& snapshot);

}  // namespace nuvrel::records
