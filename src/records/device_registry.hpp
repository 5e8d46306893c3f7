#pragma once
// The device registry "device-registry.json" (plain): the computers and devices that opened the
// vault, first and last seen, one of them flagged current.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/io_error.hpp"

namespace nuvrel::records {

struct DeviceEntry {
    std::string device_id;
    std::string device_name;
    std::string os;
    std::string device_type;
    std::string first_seen;
    std::string last_seen;
    bool biometric_enrolled = false;
    std::optional<std::string> last_synced;
    bool is_current = false;
    friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

// Stored order; a missing or unusable file gives no entries.
std::vector<DeviceEntry> load_device_registry(const std::filesystem::path& vault_dir);
// The entries as a compact JSON array, keys in field order.
std::string devices_json(const std::vector<DeviceEntry>& devices);

// Refreshes (name, last seen) or appends the entry of `device_id` and makes it the only current one.
std::expected<void, base::IoError> upsert_current_device(const std::filesystem::path& vault_dir,
                                                         std::string_view device_id, std::string_view device_name,
                                                         std::string_view os, std::string_view device_type,
                                                         const base::Clock& clock = base::system_clock());
// Drops every entry of that id; the file is rewritten even when none matched.
std::expected<void, base::IoError> remove_device(const std::filesystem::path& vault_dir, std::string_view device_id);

}  // namespace nuvrel::records
