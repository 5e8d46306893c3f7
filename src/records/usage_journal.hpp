#pragma once
// The credential usage journal "usage-journal.json": every use of a stored credential the
// interface reports, oldest first, the newest 5000, always stored encrypted and compact.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace nuvrel::records {

inline constexpr std::size_t kUsageJournalCap = 5000;

struct UsageEntry {
    std::string timestamp;  // as sent; read as a time only by the stale query
    std::string page_path;
    std::string label;
    std::string action;
    std::string source;
    std::optional<std::string> domain;
    std::optional<std::string> device_id;
    friend bool operator==(const UsageEntry&, const UsageEntry&) = default;
};

// Keys in any order, unknown keys ignored; a missing, repeated or mistyped key is refused.
std::expected<UsageEntry, base::json::JsonError> read_usage_entry(const base::json::Value& v);
// All seven keys in order, absent optional values as null; compact.
std::string usage_entries_json(const std::vector<UsageEntry>& entries);

// The whole journal; empty when the file is missing, unusable, or holds any entry that is not
// valid.
std::vector<UsageEntry> load_usage_journal(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> key);

// Appends under the store's lock, keeping earlier values exactly as stored; a file that is not
// a JSON array is set aside and a new journal begun.
std::expected<void, base::IoError> append_usage_entry(const std::filesystem::path& vault_dir,
                                                      std::span<const std::uint8_t> key, const UsageEntry& entry);

// Newest first, one entry per credential (page path and label), at most `limit`.
std::vector<UsageEntry> recently_used(const std::vector<UsageEntry>& journal, std::uint64_t limit);

struct StaleCredential {
    std::string page_path;
    std::string label;
    std::string timestamp;  // as stored
    friend bool operator==(const StaleCredential&, const StaleCredential&) = default;
};

// Credentials whose last entry in journal order carries an instant strictly before now minus
// `days` days. A cut-off that cannot be represented is "days out of range".
std::expected<std::vector<StaleCredential>, std::string> stale_credentials(const std::vector<UsageEntry>& journal,
                                                                           std::int64_t days, base::UtcDateTime now);
// [[page_path, label, timestamp], ...]
std::string stale_credentials_json(const std::vector<StaleCredential>& list);

}  // namespace nuvrel::records
