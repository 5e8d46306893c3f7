/*
 * Turns the findings of the password health scan and the rotation scan into changes of the stored
 * alerts. Both vault-level functions gather their findings first and then pass
 * records::change_security_alerts a callback, which sees the stored list and answers with the ids
 * to resolve and the alerts to raise. One weakness test feeds the alerts, the health score and the
 * snapshot, so the three agree on what weak means. The rotation pass matches stored alerts to due
 * fields through a key made of page path and label.
 */
#include "utilities/security_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "base/expected.hpp"
#include "base/log.hpp"

namespace nuvrel::utilities {

namespace security_scan_detail {
namespace {

constexpr std::string_view kScanLogTarget = "nuvrel_lib::commands::internal";
constexpr std::string_view kWeakAlertType = "weak_password";
constexpr std::string_view kReusedAlertType = "reused_password";
constexpr std::string_view kExpiryAlertType = "password_expiry";
constexpr std::string_view kReusedDescription =
    "This password is used in multiple credentials. If one account is compromised, all accounts sharing this "
    "password are at risk.";

bool is_weak(const PasswordHealthEntry& e) {
    return e.score < kWeakScoreBelow;
}

// Values past the 32-bit range stick at the maximum instead of wrapping: 4294967296 becomes
// 4294967295, where a plain cast would give 0.
std::uint32_t as_u32(std::uint64_t n) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Page path, U+0000, label: the credential a rotation alert is about.
std::string field_key(std::string_view page_path, std::string_view label) {
    std::string k(page_path);
    // The separator keeps different pairs apart: without it, path "a" with label "bc" and path
    // "ab" with label "c" would both give "abc".
    k.push_back('\0');
    k.append(label);
    return k;
}

// An alert without a path or label gets an empty text in that place, so it matches a due field
// just when that field has the same empty text there.
std::string field_key(const records::SecurityAlert& a) {
    return field_key(a.page_path.value_or(""), a.label.value_or(""));
}

}  // namespace
}  // namespace security_scan_detail

namespace security_scan_ns = security_scan_detail;

std::string ScanError::to_string() const {
    if (const auto* p = std::get_if<pages::PageError>(&cause)) return p->to_string();
    return std::get<base::IoError>(cause).to_string();
}

std::expected<std::vector<records::SecurityAlert>, base::IoError> security_scan_alerts(
    const PasswordHealthReport& report, const base::Clock& clock) {
    std::vector<records::SecurityAlert> out;
    // Builds one alert aimed at the entry's page and label and appends it to the result. If the
    // alert cannot be made, the error leaves through both checks and the alerts collected so far
    // are given up.
    auto raise = [&](std::string_view type, std::string severity, std::string title, std::string description,
                     const PasswordHealthEntry& e) -> std::expected<void, base::IoError> {
        auto a = records::new_security_alert(std::string(type), std::move(severity), std::move(title),
                                             std::move(description), clock);
        NUVREL_CHECK(a);
        out.push_back(records::set_alert_target(std::move(*a), e.page_path, e.label));
        return {};
    };
    // The two tests are independent, so an entry that is both weak and reused raises two alerts.
    for (const auto& e : report.entries) {
        if (security_scan_ns::is_weak(e)) {
            // Weak means a score of 0 or 1 here, so "high" stands for exactly 1.
            auto r = raise(security_scan_ns::kWeakAlertType, e.score == 0 ? "critical" : "high",
                           fmt::format("Weak password: {}", e.label),
                           fmt::format("Password strength is {} (score {}/4). Estimated crack time: {}. Consider "
                                       "replacing with a stronger password.",
                                       e.label_text, e.score, e.crack_time),
                           e);
            NUVREL_CHECK(r);
        }
        if (e.reused) {
            auto r = raise(security_scan_ns::kReusedAlertType, "high", fmt::format("Reused password: {}", e.label),
                           std::string(security_scan_ns::kReusedDescription), e);
            NUVREL_CHECK(r);
        }
    }
    return out;
}

// With 10 credentials, 2 weak and 1 reused, the share is 3 * 100 / 10 = 30 and the score 70. The
// division drops the fraction of the penalty, so 1 weak of 3 costs 33 and leaves 67.
std::uint32_t health_score(const PasswordHealthReport& report) {
    const std::uint64_t total = report.summary.total;
    // Also keeps the division below from dividing by zero.
    if (total == 0) return 100;
    const auto weak = static_cast<std::uint64_t>(
        std::count_if(report.entries.begin(), report.entries.end(), security_scan_ns::is_weak));
    const std::uint64_t q = (weak + report.summary.reused_count) * 100 / total;
    // A credential that is weak and reused counts twice, so the penalty can pass 100: 3
    // credentials that are all both give 600 / 3 = 200. Testing before subtracting keeps the
    // unsigned difference from wrapping.
    return q > 100 ? 0 : static_cast<std::uint32_t>(100 - q);
}

records::PasswordHealthSnapshot health_snapshot_of(const PasswordHealthReport& report, const base::UtcDateTime& now) {
    records::PasswordHealthSnapshot s;
    s.timestamp = now.to_rfc3339_offset();
    s.score = health_score(report);
    s.total_credentials = security_scan_ns::as_u32(report.summary.total);
    s.reused_count = security_scan_ns::as_u32(report.summary.reused_count);
    // Paths are added once per credential, not once per page: a page with two weak credentials
    // appears twice, and the weak count taken from this list is 2.
    for (const auto& e : report.entries) {
        if (security_scan_ns::is_weak(e)) s.weak_credentials.push_back(e.page_path);
        if (e.reused) s.reused_credentials.push_back(e.page_path);
    }
    s.weak_count = security_scan_ns::as_u32(s.weak_credentials.size());
    return s;
}

ScanResult<std::uint32_t> run_security_scan(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> key,
                                            const base::Clock& clock) {
    auto report = scan_password_health(vault_dir, key);
    if (!report) return std::unexpected(ScanError{report.error()});
    // The new alerts are complete before the store is touched, so a failure to make one leaves the
    // stored alerts as they were.
    auto fresh = security_scan_alerts(*report, clock);
    if (!fresh) return std::unexpected(ScanError{fresh.error()});
    // Retirements and the new alerts in one write, so no other writer's alert falls between them.
    auto stored = records::change_security_alerts(vault_dir, key, [&](const std::vector<records::SecurityAlert>& list) {
        // Dismissed alerts are left out of the retirement. A finding that still holds comes back
        // through the raised list as a new alert.
        records::AlertChanges c;
        for (const auto& a : list)
            if ((a.alert_type == security_scan_ns::kWeakAlertType ||
                 a.alert_type == security_scan_ns::kReusedAlertType) &&
                !a.dismissed)
                c.resolve_ids.push_back(a.id);
        // Copied rather than moved, because the number of new alerts is still read from it for the
        // return value.
        c.raise = *fresh;
        return c;
    });
    if (!stored) return std::unexpected(ScanError{stored.error()});
    // The alerts are already stored at this point, so an error returned from here would report a
    // failure for a scan whose result was kept.
    if (auto h =
            records::append_health_snapshot(vault_dir, key, health_snapshot_of(*report, base::UtcDateTime::now(clock)));
        !h)
        base::log::warn(security_scan_ns::kScanLogTarget, "[records] Could not store the health snapshot: {}",
                        h.error().to_string());
    return security_scan_ns::as_u32(fresh->size());
}

ScanResult<RotationReminderCounts> apply_rotation_reminders(const std::filesystem::path& vault_dir,
                                                            std::span<const std::uint8_t> key, std::uint32_t limit_days,
                                                            const base::Clock& clock) {
    // One reading of the clock serves the whole scan, so all ages are measured against the same
    // instant.
    const base::UtcDateTime now = base::UtcDateTime::now(clock);
    // A limit of 0 gives an empty list, and the pass still goes on: with nothing due, the
    // unresolved expiry alerts are resolved below.
    auto due = scan_rotation_due(vault_dir, key, limit_days, now);
    if (!due) return std::unexpected(ScanError{due.error()});

    std::set<std::string> due_keys;
    for (const auto& d : due->due) due_keys.insert(security_scan_ns::field_key(d.page_path, d.label));

    RotationReminderCounts counts;
    std::optional<base::IoError> no_id;
    auto stored = records::change_security_alerts(vault_dir, key, [&](const std::vector<records::SecurityAlert>& list) {
        records::AlertChanges c;
        // Reset on entry, so that counts and error describe the latest call of this callback and
        // carry nothing over from an earlier one.
        counts = {};
        no_id.reset();
        std::set<std::string> existing;
        // What the cap may drop without an alert that stays open for a credential still due: the
        // next unlock would raise that one again as new (and undismissed). The cap drops resolved
        // alerts first, then the oldest open ones.
        std::size_t droppable = 0;
        bool open_due_seen = false;
        for (const auto& a : list) {
            bool open_due = false;
            if (a.alert_type == security_scan_ns::kExpiryAlertType && !a.resolved) {
                const std::string k = security_scan_ns::field_key(a);
                existing.insert(k);
                open_due = due_keys.contains(k);
                if (!open_due) c.resolve_ids.push_back(a.id);
            }
            // An expiry alert no longer due counts as resolved although the list still shows it
            // open, because its id goes into the same change.
            const bool resolved = a.resolved || (a.alert_type == security_scan_ns::kExpiryAlertType && !open_due);
            open_due_seen = open_due_seen || open_due;
            // This takes the list as running oldest first. For an open weak alert, an open due
            // one, a resolved one and another open weak one, the count is 2: the first and the
            // third. The last lies behind the due alert, which the cap would drop before it.
            if (resolved || !open_due_seen) ++droppable;
        }
        // As many new alerts as the cap takes without dropping such an alert.
        const std::size_t room =
            records::kSecurityAlertCap + droppable - std::min(list.size(), records::kSecurityAlertCap + droppable);
        std::set<std::string> seen;
        for (const auto& d : due->due) {
            // The room is cap plus droppable minus stored: with a cap of 100, 98 stored and 5
            // droppable, 7 fit, since 105 less 5 is 100 again. The minimum in that formula makes
            // it 0, not a wrapped huge number, when the list is longer. The due list is oldest
            // first, so the oldest fields get the room.
            if (c.raise.size() == room) break;
            const std::string k = security_scan_ns::field_key(d.page_path, d.label);
            // Two due fields of one page with the same label share a key, so the first, which is
            // the older, gets the alert and the other none.
            if (!seen.insert(k).second || existing.contains(k)) continue;
            auto a =
                records::new_security_alert(std::string(security_scan_ns::kExpiryAlertType), "medium",
                                            fmt::format("Rotate '{}' on {}", d.label, d.page_title),
                                            fmt::format("The {} was {} {} days ago ({}); your limit is {} days.",
                                                        d.field, d.basis == "generated" ? "generated" : "last saved",
                                                        d.age_days, d.since.format("%Y-%m-%d"), limit_days),
                                            clock);
            // The callback can only answer with changes, so the error travels out through the
            // captured variable. The empty answer withdraws the resolutions collected above as
            // well.
            if (!a) {
                no_id = a.error();
                return records::AlertChanges{};
            }
            c.raise.push_back(records::set_alert_target(std::move(*a), d.page_path, d.label));
        }
        counts.raised = c.raise.size();
        counts.resolved = c.resolve_ids.size();
        return c;
    });
    // Looked at before the store's result, because a write of the empty change may well have
    // succeeded.
    if (no_id) return std::unexpected(ScanError{*no_id});
    if (!stored) return std::unexpected(ScanError{stored.error()});
    return counts;
}

}  // namespace nuvrel::utilities
