#pragma once
// The security alert store "security-alerts.json" (encrypted, compact): notices about a
// credential or a page that the interface lists until they are dismissed or resolved. Writers
// are the security scan, the rotation reminder after unlock and the interface itself.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/io_error.hpp"
#include "base/json.hpp"

namespace nuvrel::records {

inline constexpr std::size_t kSecurityAlertCap = 500;

struct SecurityAlert {
    std::string id;
    std::string timestamp;
    std::string alert_type;
    std::string severity;
    std::string title;
    std::string description;
    std::optional<std::string> page_path;
    std::optional<std::string> label;
    bool dismissed = false;
    bool resolved = false;
    friend bool operator==(const SecurityAlert&, const SecurityAlert&) = default;
};

// One alert by the reading rules (object in any key order, or the array of its ten values).
std::expected<SecurityAlert, base::json::JsonError> read_security_alert(const base::json::Value& v);
// Compact JSON, keys in field order, absent page path and label as null.
std::string security_alert_json(const SecurityAlert& a);
std::string security_alerts_json(const std::vector<SecurityAlert>& list);

// A fresh random id and the current time; no target, both flags down. Fails only when the
// random source does.
std::expected<SecurityAlert, base::IoError> new_security_alert(std::string alert_type, std::string severity,
                                                               std::string title, std::string description,
                                                               const base::Clock& clock = base::system_clock());
SecurityAlert set_alert_target(SecurityAlert alert, std::string page_path, std::string label);

// Stored order; a missing or unusable file (one bad element included) gives no alerts.
std::vector<SecurityAlert> load_security_alerts(const std::filesystem::path& vault_dir,
                                                std::span<const std::uint8_t> key);

// Adds the alert after the stored elements, which are kept as they stand, and trims to the cap.
std::expected<void, base::IoError> append_security_alert(const std::filesystem::path& vault_dir,
                                                         std::span<const std::uint8_t> key, const SecurityAlert& alert);
// The oldest alert of that id gets its flag; the list is written back whether or not one matched.
std::expected<void, base::IoError> resolve_alert_by_id(const std::filesystem::path& vault_dir,
                                                       std::span<const std::uint8_t> key, std::string_view id);
std::expected<void, base::IoError> dismiss_alert_by_id(const std::filesystem::path& vault_dir,
                                                       std::span<const std::uint8_t> key, std::string_view id);
// Replaces the list as given (no trimming).
std::expected<void, base::IoError> save_security_alerts(const std::filesystem::path& vault_dir,
                                                        std::span<const std::uint8_t> key,
                                                        const std::vector<SecurityAlert>& list);

// What a writer that looks at the stored alerts first wants done with them.
struct AlertChanges {
    std::vector<std::string> resolve_ids;  // each resolves the oldest alert of its id, in this order
    std::vector<SecurityAlert> raise;      // appended after the resolutions, in this order
    bool empty() const noexcept { return resolve_ids.empty() && raise.empty(); }
};

// One locked read-change-write: `plan` sees the stored alerts (none when the file cannot be
// read as alerts) and answers the changes, which are applied as that many resolutions followed
// by that many appends would be, trimming once at the end. Nothing is written when there is
// nothing to change.
std::expected<void, base::IoError> change_security_alerts(
    const std::filesystem::path& vault_dir, std::span<const std::uint8_t> key,
    const std::function<AlertChanges(const std::vector<SecurityAlert>&)>& plan);

}  // namespace nuvrel::records
