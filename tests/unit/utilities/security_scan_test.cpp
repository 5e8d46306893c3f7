// The security scan over sealed pages (its alerts, their retirement, the score and snapshot) and
// the rotation reminder's raising and resolving of expiry alerts.
#include "utilities/security_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "records/health_history.hpp"
#include "records/security_alerts.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"
#include "unit/utilities/vault_pages.hpp"

using namespace nuvrel::utilities;
namespace rec = nuvrel::records;
using nuvrel::base::UtcDateTime;
using nuvrel::testing::PageSpec;

namespace {

// Scores run from 0 to 4, and 0 and 1 count as weak. The other fields keep their defaults, so a
// test that looks at texts must set them itself.
PasswordHealthEntry entry(std::uint8_t score, bool reused) {
    PasswordHealthEntry e;
    e.score = score;
    e.reused = reused;
    return e;
}

// The summary has to agree with the entries, because the score is worked out from this report.
// Both figures are taken before the entries are moved away; after the move the parameter could no
// longer be counted.
PasswordHealthReport report_of(std::vector<PasswordHealthEntry> entries) {
    PasswordHealthReport r;
    r.summary.total = entries.size();
    r.summary.reused_count = static_cast<std::uint64_t>(
        std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.reused; }));
    r.entries = std::move(entries);
    return r;
}

class ScanTest : public ::testing::Test {
protected:
    // Writes a page with one block holding one password. The default update time equals the test
    // clock's present, so such a page has age 0 for the rotation reminders.
    void page(const std::string& path, const std::string& label, const std::string& value,
              UtcDateTime updated = UtcDateTime::from_unix(1'800'000'000)) {
        nuvrel::testing::write_page(
            vault_.path(),
            PageSpec{path, label + " page", ":::secret[" + label + "]\npassword: " + value + "\n:::", updated}, key_);
    }
    std::vector<rec::SecurityAlert> alerts() { return rec::load_security_alerts(vault_.path(), key_); }
    // Returns the number of alerts this run raised, not the number in the store. An error becomes
    // an exception and fails the test.
    std::uint32_t scan() {
        auto n = run_security_scan(vault_.path(), key_, clock_);
        if (!n) throw std::runtime_error(n.error().to_string());
        return *n;
    }
    // Reduces alerts to type, severity and label, so that two runs can be compared without their
    // ids. Open means neither dismissed nor resolved.
    static std::vector<std::string> summary(const std::vector<rec::SecurityAlert>& list, bool open_only) {
        std::vector<std::string> out;
        for (const auto& a : list)
            if (!open_only || (!a.dismissed && !a.resolved))
                out.push_back(a.alert_type + "/" + a.severity + "/" + a.label.value_or("-"));
        return out;
    }

    nuvrel::testing::TempDir vault_{"nuvrel-scan"};
    nuvrel::base::SecretBytes key_ = nuvrel::testing::test_key();
    nuvrel::testing::TestClock clock_;
};

}  // namespace

TEST(HealthScore, IntegerFormulaAndItsEdges) {
    struct Case {
        const char* what;
        std::vector<PasswordHealthEntry> entries;
        std::uint32_t score;
    } cases[] = {
        {"no credentials", {}, 100},
        {"1 weak and 2 reused of 4", {entry(0, false), entry(4, true), entry(4, true), entry(3, false)}, 25},
        {"2 both weak and reused", {entry(1, true), entry(0, true)}, 0},
        {"1 weak of 3", {entry(1, false), entry(2, false), entry(4, false)}, 67},
    };
    // The score is 100 less (weak + reused) * 100 / total in integers. With 1 weak and 2 reused of
    // 4 that is 100 - 75 = 25. Two entries that are both weak and reused count twice, 4 * 100 / 2
    // = 200, and the result stops at 0. One weak of 3 takes off 33 and leaves 67; a score of 2 is
    // not weak. No entries give 100 without a division.
    for (const auto& c : cases) EXPECT_EQ(health_score(report_of(c.entries)), c.score) << c.what;
}

TEST(SecurityScanAlerts, WeakBeforeReusedWithThePartTexts) {
    auto e = entry(0, true);
    e.page_path = "p.md";
    e.label = "Mail";
    e.label_text = "Very Weak";
    e.crack_time = "instant";
    nuvrel::testing::TestClock clock;
    // The first entry is weak and reused and gives two alerts, the one with score 1 gives one, and
    // the one with score 2 gives none: three in all.
    auto list = security_scan_alerts(report_of({e, entry(1, false), entry(2, false)}), clock);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    const auto& w = (*list)[0];
    EXPECT_EQ(w.alert_type, "weak_password");
    EXPECT_EQ(w.severity, "critical");
    EXPECT_EQ(w.title, "Weak password: Mail");
    EXPECT_EQ(w.description,
              "Password strength is Very Weak (score 0/4). Estimated crack time: instant. Consider replacing with a "
              "stronger password.");
    EXPECT_EQ(w.page_path, "p.md");
    EXPECT_EQ(w.label, "Mail");
    // Alerts are grouped by entry: Mail's reuse comes before the next entry's weakness, not after
    // all the weak ones.
    EXPECT_EQ((*list)[1].alert_type, "reused_password");
    EXPECT_EQ((*list)[1].severity, "high");
    EXPECT_EQ((*list)[1].title, "Reused password: Mail");
    // Severity follows the score: 0 is critical, 1 is high.
    EXPECT_EQ((*list)[2].severity, "high");  // score 1
}

TEST_F(ScanTest, ScansRetireTheirEarlierAlertsButNotDismissedOrOtherOnes) {
    page("a.md", "Weak", "123456");
    // This value is strong but stands on two pages, so it raises reuse alerts and no weakness
    // alert.
    page("b.md", "Same1", "Xq7#mW9!vL2@pR4$");
    page("c.md", "Same2", "Xq7#mW9!vL2@pR4$");
    page("d.md", "Solo", "Tz8&kN3^bY6*hF1%");
    // Stored before the first scan, so it stays at index 0 and shows whether a scan touches alerts
    // of a type it does not raise.
    auto expiry = rec::new_security_alert("password_expiry", "medium", "Rotate", "D", clock_);
    ASSERT_TRUE(expiry && rec::append_security_alert(vault_.path(), key_, *expiry));

    // One alert for the weak password and one for each of the two pages sharing a value; Solo
    // raises none.
    EXPECT_EQ(scan(), 3u);
    auto first = alerts();
    ASSERT_EQ(first.size(), 4u);
    auto weak = std::find_if(first.begin(), first.end(), [](const auto& a) { return a.alert_type == "weak_password"; });
    ASSERT_NE(weak, first.end());
    EXPECT_EQ(weak->label, "Weak");
    // Only one of the three scan alerts is dismissed, so the next run meets both kinds.
    ASSERT_TRUE(rec::dismiss_alert_by_id(vault_.path(), key_, weak->id));

    EXPECT_EQ(scan(), 3u);
    auto second = alerts();
    // The expiry alert, three from the first run and three from the second: a scan marks its
    // earlier alerts and appends new ones, it does not delete them.
    ASSERT_EQ(second.size(), 7u);
    EXPECT_FALSE(second[0].resolved);  // the expiry alert is not the scan's
    // Indexes 1 to 3 are the first run's alerts. The dismissed one keeps that state and is not
    // resolved as well; the other two are resolved.
    for (std::size_t i = 1; i < 4; ++i) {
        const bool dismissed = second[i].id == weak->id;
        EXPECT_EQ(second[i].dismissed, dismissed) << i;
        EXPECT_EQ(second[i].resolved, !dismissed) << i;
    }
    // The second run raises the same set again, all open.
    EXPECT_EQ(summary({second.begin() + 4, second.end()}, true), summary({first.begin() + 1, first.end()}, false));

    // Each run added one snapshot, with the newest last.
    const auto history = rec::load_health_history(vault_.path(), key_);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].score, 25u);  // (1 + 2) * 100 / 4
    // The snapshot names credentials by page path, not by label.
    EXPECT_EQ(history[1].weak_credentials, std::vector<std::string>{"a.md"});
    EXPECT_EQ(history[1].reused_credentials, (std::vector<std::string>{"b.md", "c.md"}));
    // The time comes from the test clock and is written with the offset +00:00, not with Z.
    EXPECT_EQ(history[1].timestamp, "2027-01-15T08:00:00+00:00");
}

// A common word, a keyboard row, a substitution or a date is weak though its characters look varied.
TEST_F(ScanTest, CommonPasswordsAreWeakInTheHealthReportAndRaiseAlerts) {
    page("word.md", "Word", "password1");
    page("row.md", "Row", "qwertyuiop");
    page("leet.md", "Leet", "P@ssw0rd");
    page("date.md", "Date", "04/12/1985");
    page("random.md", "Random", "Tz8&kN3^bY6*hF1%");

    auto report = scan_password_health(vault_.path(), key_);
    ASSERT_TRUE(report);
    for (const auto& e : report->entries) {
        SCOPED_TRACE(e.page_path);
        // Comparing two truth values checks both directions: the four guessable passwords must
        // score 0 or 1, and the random one must score above 1.
        EXPECT_EQ(e.score <= 1, e.page_path != "random.md") << e.label_text;
    }

    scan();
    std::vector<std::string> weak;
    for (const auto& a : alerts())
        if (a.alert_type == "weak_password") weak.push_back(a.label.value_or("-"));
    // Sorted so that the test does not rest on the order in which the scan visits the pages.
    std::ranges::sort(weak);
    EXPECT_EQ(weak, (std::vector<std::string>{"Date", "Leet", "Row", "Word"}));
    const auto history = rec::load_health_history(vault_.path(), key_);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].weak_count, 4u);
}

TEST_F(ScanTest, AVaultWithoutCredentialsRaisesNothingAndScoresAHundred) {
    EXPECT_EQ(scan(), 0u);
    EXPECT_TRUE(alerts().empty());
    const auto history = rec::load_health_history(vault_.path(), key_);
    // A scan that finds nothing still records a snapshot, so the history gets its entry for an
    // empty vault too.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].score, 100u);
    EXPECT_EQ(history[0].total_credentials, 0u);
    EXPECT_TRUE(history[0].weak_credentials.empty() && history[0].reused_credentials.empty());
}

TEST_F(ScanTest, RotationRemindersRaiseOncePerFieldAndResolveWhatIsNoLongerDue) {
    // 200 days before the test clock's present, which is 2026-06-29, the date the alert's text
    // shows below.
    const auto old = UtcDateTime::from_unix(1'800'000'000 - 200 * 86'400);
    // Two fields of one block: one alert for the pair.
    nuvrel::testing::write_page(
        vault_.path(), PageSpec{"old.md", "Old page", ":::secret[Old]\npassword: v1\ntoken: t1\n:::", old}, key_);
    // As old as the first page and so due as well; only the alert it already has can keep a new
    // one away.
    page("kept.md", "Kept", "v2", old);
    page("fresh.md", "Fresh", "v3");
    // Kept already has a dismissed, unresolved alert; Fresh has one although it is not due.
    auto kept = rec::new_security_alert("password_expiry", "medium", "x", "y", clock_);
    auto fresh = rec::new_security_alert("password_expiry", "medium", "x", "y", clock_);
    ASSERT_TRUE(kept && fresh);
    // The page path and label tie an alert to its block. Without this target the reminders could
    // not match the stored alert to the due field.
    ASSERT_TRUE(rec::append_security_alert(vault_.path(), key_, rec::set_alert_target(*kept, "kept.md", "Kept")));
    ASSERT_TRUE(rec::dismiss_alert_by_id(vault_.path(), key_, kept->id));
    ASSERT_TRUE(rec::append_security_alert(vault_.path(), key_, rec::set_alert_target(*fresh, "fresh.md", "Fresh")));

    auto counts = apply_rotation_reminders(vault_.path(), key_, 90, clock_);
    ASSERT_TRUE(counts);
    // Only Old gets an alert. Kept is due, but its dismissed alert still stands for it, so the
    // user is not reminded again.
    EXPECT_EQ(counts->raised, 1u);
    // Fresh has an open alert and is not due, so that alert is resolved.
    EXPECT_EQ(counts->resolved, 1u);
    auto list = alerts();
    ASSERT_EQ(list.size(), 3u);
    // While the block stays due, the dismissed alert is left as it is; resolving it would let the
    // next run raise a new one.
    EXPECT_TRUE(list[0].dismissed && !list[0].resolved);
    EXPECT_TRUE(list[1].resolved);
    EXPECT_EQ(list[2].alert_type, "password_expiry");
    EXPECT_EQ(list[2].severity, "medium");
    EXPECT_EQ(list[2].title, "Rotate 'Old' on Old page");
    EXPECT_EQ(list[2].description, "The password was last saved 200 days ago (2026-06-29); your limit is 90 days.");
    EXPECT_EQ(list[2].page_path, "old.md");
    EXPECT_EQ(list[2].label, "Old");

    // Again: nothing new. A limit of 0 then resolves every open one, the dismissed one included.
    counts = apply_rotation_reminders(vault_.path(), key_, 90, clock_);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->raised + counts->resolved, 0u);
    counts = apply_rotation_reminders(vault_.path(), key_, 0, clock_);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->raised, 0u);
    // Kept and Old are resolved now. Fresh was resolved in the first run and is not counted again.
    EXPECT_EQ(counts->resolved, 2u);
    list = alerts();
    EXPECT_TRUE(std::all_of(list.begin(), list.end(), [](const auto& a) { return a.resolved; }));
}

TEST_F(ScanTest, RotationRemindersOverTheCapRaiseNothingAgainAndKeepDismissals) {
    // 600 fields due; the store holds 450 alerts of the scan, 400 of them resolved: the cap may
    // drop them all for new ones.
    const auto old = UtcDateTime::from_unix(1'800'000'000 - 200 * 86'400);
    // Six pages of 100 blocks, each with its own label and value, give 600 due blocks, more than
    // the store can hold.
    for (int p = 0; p < 6; ++p) {
        std::string body;
        for (int b = 0; b < 100; ++b) {
            const std::string n = std::to_string(p) + "-" + std::to_string(b);
            body += ":::secret[K" + n + "]\npassword: v" + n + "\n:::\n";
        }
        nuvrel::testing::write_page(
            vault_.path(), PageSpec{"p" + std::to_string(p) + ".md", "Page " + std::to_string(p), body, old}, key_);
    }
    std::vector<rec::SecurityAlert> stale;
    for (int i = 0; i < 450; ++i) {
        auto a = rec::new_security_alert("weak_password", "high", "w", "d", clock_);
        ASSERT_TRUE(a);
        // The first 50 stay open and the other 400 are resolved.
        a->resolved = i >= 50;
        stale.push_back(std::move(*a));
    }
    ASSERT_TRUE(rec::save_security_alerts(vault_.path(), key_, stale));

    auto counts = apply_rotation_reminders(vault_.path(), key_, 90, clock_);
    ASSERT_TRUE(counts);
    // Of the 600 due blocks only 500 get an alert; the rest find no room. The stale alerts, the 50
    // open ones included, have made way for them.
    EXPECT_EQ(counts->raised, 500u);
    auto list = alerts();
    ASSERT_EQ(list.size(), rec::kSecurityAlertCap);
    EXPECT_TRUE(std::all_of(list.begin(), list.end(), [](const auto& a) { return a.alert_type == "password_expiry"; }));
    // Indexes 0, 7, 14 and so on up to 497 are dismissed, which makes the 72 counted at the end.
    for (std::size_t i = 0; i < list.size(); i += 7)
        ASSERT_TRUE(rec::dismiss_alert_by_id(vault_.path(), key_, list[i].id));
    // Taken after the dismissals, so comparing whole lists below also covers the dismissed flags,
    // the ids and the order.
    const auto before = alerts();

    // Three more unlocks: no alert trimmed and raised again, the dismissed ones stay dismissed.
    for (int unlock = 0; unlock < 3; ++unlock) {
        counts = apply_rotation_reminders(vault_.path(), key_, 90, clock_);
        ASSERT_TRUE(counts);
        // 100 due blocks still have no alert, yet none is raised: in a full store each would push
        // out another reminder, whose block would then be raised again at the next run, losing its
        // dismissal.
        EXPECT_EQ(counts->raised + counts->resolved, 0u) << "unlock " << unlock;
        EXPECT_EQ(alerts(), before) << "unlock " << unlock;
    }
    EXPECT_EQ(std::count_if(before.begin(), before.end(), [](const auto& a) { return a.dismissed; }), 72);
}
