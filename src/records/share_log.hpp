#pragma once
// The share log "share-log.json" (sealed under the vault key, newest 1000): one entry per share
// the interface reports, with the accessed and revoked flags it sets later by share id.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "base/json.hpp"

namespace nuvrel::records {

inline constexpr std::size_t kShareLogCap = 1000;

struct ShareLogEntry {
    std::string timestamp;
    std::string item_title;
    std::string page_path;
    std::string share_type;
    std::string recipient;
    std::optional<std::string> expires_at;
    bool accessed = false;
    bool revoked = false;
    std::optional<std::string> share_id;
    friend bool operator==(const ShareLogEntry&, const ShareLogEntry&) = default;
};

// One entry by the reading rules (object in any key order, or the array of its nine values).
std::expected<ShareLogEntry, base::json::JsonError> read_share_log_entry(const base::json::Value& v);

// Stored order; a missing file, one that does not open under `key`, or one that is not wholly
// a list of entries gives none.
std::vector<ShareLogEntry> load_share_log(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> key);
// Compact JSON array, nine keys per entry in field order.
std::string share_log_json(const std::vector<ShareLogEntry>& list);

// Appends the entry after whatever the log holds, each old element as it was, and keeps the
// newest 1000.
std::expected<void, base::IoError> append_share_log_entry(const std::filesystem::path& vault_dir,
                                                          std::span<const std::uint8_t> key,
                                                          const ShareLogEntry& entry);

enum class ShareMark { Accessed, Revoked };
// Sets the flag on every entry whose share id is exactly `share_id`; the log is written back
// (typed) also when none matched.
std::expected<void, base::IoError> mark_share(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> key,
                                              std::string_view share_id, ShareMark mark);

}  // namespace nuvrel::records
