#pragma once
// The security scan: the password health findings turned into weak- and reused-password alerts
// (the earlier ones retired) and one health snapshot; and the rotation reminder that raises and
// resolves the password-expiry alerts after each unlock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "pages/page.hpp"
#include "records/health_history.hpp"
#include "records/security_alerts.hpp"
#include "utilities/password_health.hpp"
#include "utilities/rotation.hpp"

namespace nuvrel::utilities {

// A failed page scan, or a failed write of the alert store, each with its own display text.
struct ScanError {
    std::variant<pages::PageError, base::IoError> cause;
    std::string to_string() const;
};
template <class T>
using ScanResult = std::expected<T, ScanError>;

// Below this strength score a credential is weak.
inline constexpr std::uint8_t kWeakScoreBelow = 2;

// The alerts one scan raises for a report, in entry order (weak before reused per entry).
std::expected<std::vector<records::SecurityAlert>, base::IoError> security_scan_alerts(
    const PasswordHealthReport& report, const base::Clock& clock);
// 100 without credentials; else 100 - (weak + reused) * 100 / total, never below 0.
std::uint32_t health_score(const PasswordHealthReport& report);
records::PasswordHealthSnapshot health_snapshot_of(const PasswordHealthReport& report, const base::UtcDateTime& now);

// Scans, retires the earlier weak and reused alerts that were not dismissed and stores the new
// ones in one write, then appends the snapshot (whose failure is only logged). Gives the number
// of alerts raised; a failed health scan or alert write is the error and, for the scan, nothing
// is written.
ScanResult<std::uint32_t> run_security_scan(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> key,
                                            const base::Clock& clock = base::system_clock());

struct RotationReminderCounts {
    std::size_t raised = 0;
    std::size_t resolved = 0;
};

// Resolves the open "password_expiry" alerts of fields no longer due and raises one for each due
// field (page path and label) without an unresolved one, dismissed ones included; one write.
ScanResult<RotationReminderCounts> apply_rotation_reminders(const std::filesystem::path& vault_dir,
                                                            std::span<const std::uint8_t> key, std::uint32_t limit_days,
                                                            const base::Clock& clock = base::system_clock());

}  // namespace nuvrel::utilities
