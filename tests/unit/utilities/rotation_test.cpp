// Rotation due dates: the limit's edges, the generated-password history as the age's source,
// the blocks that are never due and the order of the report.
#include "utilities/rotation.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "unit/utilities/vault_pages.hpp"

using namespace nuvrel::utilities;
using nuvrel::base::UtcDateTime;
using nuvrel::testing::PageSpec;
using nuvrel::testing::write_page;

namespace {

// This is 2027-01-15T08:00:00Z. The scan takes the present as an argument, so the ages below are
// exact and do not depend on the day the tests run.
const UtcDateTime kNow = UtcDateTime::from_unix(1'800'000'000);
constexpr std::int64_t kDay = 86'400;

// The extra seconds push the time further back: days_ago(89, 23 * 3600) lies 89 days and 23 hours
// before kNow, one hour short of 90 days.
UtcDateTime days_ago(std::int64_t days, std::int64_t extra_seconds = 0) {
    return UtcDateTime::from_unix(kNow.unix_seconds() - days * kDay - extra_seconds);
}

class RotationTest : public ::testing::Test {
protected:
    void page(PageSpec p) { write_page(vault_.path(), p, key_); }
    // A failed scan throws, which fails the running test with the error's text instead of passing
    // for an empty report.
    RotationReport scan(std::uint32_t limit) {
        auto r = scan_rotation_due(vault_.path(), key_, limit, kNow);
        if (!r) throw std::runtime_error(r.error().to_string());
        return *r;
    }

    nuvrel::testing::TempDir vault_{"nuvrel-rotation"};
    nuvrel::base::SecretBytes key_ = nuvrel::testing::test_key();
};

}  // namespace

TEST_F(RotationTest, LimitEdges) {
    page({"a.md", "Exactly", ":::secret[A]\npassword: a1\n:::", days_ago(90)});
    page({"b.md", "Almost", ":::secret[B]\npassword: b1\n:::", days_ago(89, 23 * 3600)});
    const auto r = scan(90);
    EXPECT_EQ(r.max_age_days, 90u);
    // Age is counted in whole days and is due once it reaches the limit: 90 >= 90 puts a.md in,
    // while 89 days and 23 hours count as 89 and leave b.md out.
    ASSERT_EQ(r.due.size(), 1u);
    EXPECT_EQ(r.due[0].page_path, "a.md");
    EXPECT_EQ(r.due[0].age_days, 90);
    EXPECT_EQ(r.due[0].basis, "page_updated");
    EXPECT_EQ(r.due[0].since, days_ago(90));

    // A limit of 0 switches the report off; it does not make everything due, although both pages
    // are older than 0 days.
    EXPECT_EQ(rotation_report_json(scan(0)), R"({"max_age_days":0,"due":[]})");
}

TEST_F(RotationTest, WhichFieldsCount) {
    page({"a.md", "Keys",
          ":::secret[Mixed]\nusername: bob\nPassword: p1\nPWD: p2\nApi_Key: p3\npassphrase: p4\ntoken:    \n:::\n"
          ":::secret[Off]\npassword: p5\nurl_match:  Never  \n:::",
          days_ago(400)});
    const auto r = scan(180);
    std::vector<std::string> got;
    for (const auto& s : r.due) got.push_back(s.label + "/" + s.field);
    // Field names match whatever their case, and the report keeps the page's spelling. "username"
    // and "passphrase" do not count, nor does "token" with only blanks as its value. A url_match
    // of "never", in any case and padded, takes the whole block Off out.
    EXPECT_EQ(got, (std::vector<std::string>{"Mixed/Password", "Mixed/PWD", "Mixed/Api_Key"}));
}

TEST_F(RotationTest, GeneratedHistoryGivesTheAge) {
    // The history page: only "password" feeds the index; the later of two times wins; a
    // missing or broken "generated" counts from the history page's own update.
    page({"history.md", "Generated password history",
          ":::secret[g1]\npassword: twice\ngenerated: 2025-01-01T00:00:00Z\n:::\n"
          ":::secret[g2]\npassword: twice\ngenerated: 2026-06-01T00:00:00.5Z\n:::\n"
          ":::secret[g3]\npassword: fallback\ngenerated: yesterday\n:::\n"
          ":::secret[g4]\nPassword: capital\ngenerated: 2020-01-01T00:00:00Z\n:::",
          days_ago(300), "Generated password history"});
    // Only the tag marks this page as a history, since its title and folder are ordinary. Its own
    // password is 900 days old and still must not be reported.
    page({"tagged.md",
          "Old list",
          ":::secret[x]\npassword: listed-nowhere\n:::",
          days_ago(900),
          "general",
          {"generated-password-history"}});
    // The page is one day old and the limit is 10, so a field here can only be due through the
    // history. "capital" is not in the index because its field there is spelt "Password", and
    // "fresh" is in no history; both fall back to the page's one day.
    page({"site.md", "Site",
          ":::secret[S]\npassword: twice\nkey: fallback\ntoken: capital\nsecret: fresh\n:::", days_ago(1)});
    // The title alone does not make a history page: this one lies in the default folder without
    // the tag, so its password is reported like any other.
    page({"lookalike.md", "Generated password history", ":::secret[L]\npassword: look\n:::", days_ago(500)});

    const auto r = scan(10);
    std::vector<std::string> got;
    for (const auto& s : r.due) got.push_back(s.page_path + " " + s.field + " " + s.basis + " " + s.since.to_rfc3339());
    const std::string history_time = days_ago(300).to_rfc3339();
    // Oldest first: 500 days, then 300 from the history page's update, then the later time of
    // "twice", 228 days back. Its half second comes out as three digits.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "lookalike.md password page_updated " + days_ago(500).to_rfc3339(),
                       "site.md key generated " + history_time,
                       "site.md password generated 2026-06-01T00:00:00.500Z",
                   }));
}

TEST_F(RotationTest, OrderOldestFirstThenPath) {
    page({"b.md", "B", ":::secret[B]\npassword: b\n:::", days_ago(200)});
    page({"a.md", "A", ":::secret[A]\npassword: a\npwd: a2\n:::", days_ago(200)});
    page({"c.md", "C", ":::secret[C]\npassword: c\n:::", days_ago(300)});
    // b.md and a.md are both 200 days old, so the path decides between them, whatever the order in
    // which they were written.
    const auto r = scan(180);
    std::vector<std::string> got;
    for (const auto& s : r.due) got.push_back(s.page_path + ":" + s.field);
    EXPECT_EQ(got, (std::vector<std::string>{"c.md:password", "a.md:password", "a.md:pwd", "b.md:password"}));
    EXPECT_EQ(rotation_report_json(RotationReport{180, {r.due[0]}}),
              R"({"max_age_days":180,"due":[{"page_path":"c.md","page_title":"C","label":"C","field":"password",)"
              R"("since":")" +
                  days_ago(300).to_rfc3339() + R"(","age_days":300,"basis":"page_updated"}]})");
}
