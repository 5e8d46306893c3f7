// Credential extraction by its line rules, and the scan's ratings and reuse marks over sealed
// pages on disk.
#include "utilities/password_health.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "generator/strength.hpp"
#include "support/temp_dir.hpp"
#include "unit/utilities/vault_pages.hpp"

using namespace nuvrel::utilities;
using nuvrel::base::UtcDateTime;
using nuvrel::testing::PageSpec;

namespace {

// Holds the value as a plain string and compares all three members, so a wrong label or key fails
// a case as surely as a wrong value.
struct Field {
    std::string label, key, value;
    bool operator==(const Field&) const = default;
};

// Keeps the order of extraction, so the expected lists below check that too.
std::vector<Field> fields(std::string_view body) {
    std::vector<Field> out;
    for (const auto& f : extract_credentials(body)) out.push_back({f.label, f.key, std::string(f.value.view())});
    return out;
}

}  // namespace

// A key counts by its lower-cased name, but is returned as written; the Kelvin sign lower-cases to
// "k", so that key passes. A block whose single non-blank line has no colon yields that line under
// "value", while two such lines yield nothing. In the flipped-fence case the fence inside A hides
// its closing line, so B's opener arrives while A is still open and drops it.
TEST(ExtractCredentials, LineRules) {
    struct Case {
        const char* name;
        const char* body;
        std::vector<Field> want;
    } cases[] = {
        {"key forms",
         ":::secret[A]\nPassword: p1\n  PWD  :  p2  \nAPI-KEY: p3\nToken: a:b:c\nusername: bob\npassphrase: no\n:::",
         {{"A", "Password", "p1"}, {"A", "PWD", "p2"}, {"A", "API-KEY", "p3"}, {"A", "Token", "a:b:c"}}},
        {"empty value", ":::secret[A]\npassword:   \n:::", {}},
        {"blank inside key", ":::secret[A]\napi key: x\n:::", {}},
        {"kelvin sign lower-cases to key", ":::secret[A]\n\u212Aey: x\n:::", {{"A", "\u212Aey", "x"}}},
        {"one line without colon", ":::secret[Wifi]\n  correct horse  \n:::", {{"Wifi", "value", "correct horse"}}},
        {"leading blank then one line", ":::secret[W]\n\nsolo\n:::", {{"W", "value", "solo"}}},
        {"one user-name line", ":::secret[A]\nusername: bob\n:::", {}},
        {"two lines without colon", ":::secret[A]\nfirst\nsecond\n:::", {}},
        {"fenced", "```\n:::secret[A]\npassword: x\n:::\n```\n~~~\n:::secret[B]\npassword: y\n:::\n~~~", {}},
        {"fence line inside a block flips the fence",
         ":::secret[A]\npassword: a\n```\npassword: b\n:::\n```\n:::secret[B]\npassword: c\n:::",
         {{"B", "password", "c"}}},
        {"second opening drops the first",
         ":::secret[A]\npassword: a\n:::secret[B]\npassword: b\n:::",
         {{"B", "password", "b"}}},
        {"never closed", ":::secret[A]\npassword: a\n", {}},
        {"label up to first bracket, escapes kept", ":::secret[a\\]b]rest\npwd: x\n:::", {{"a\\", "pwd", "x"}}},
        {"no bracket is an ordinary line", ":::secret[A]\n:::secret[B\npassword: x\n:::", {{"A", "password", "x"}}},
        {"crlf", ":::secret[A]\r\npassword: x\r\n:::\r\n", {{"A", "password", "x"}}},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure, which would otherwise show just the two lists.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fields(c.body), c.want);
    }
}

TEST(PasswordHealth, RatesAndMarksReuse) {
    nuvrel::testing::TempDir vault("nuvrel-health");
    const auto key = nuvrel::testing::test_key();
    const UtcDateTime t = UtcDateTime::from_unix(1'700'000'000);
    nuvrel::testing::write_page(
        vault.path(), {"general/bank.md", "Bank", ":::secret[Bank]\npassword: Shared-Value-91!\n:::", t}, key);
    // The "pin" line is not a credential key, so this page adds one entry and not two.
    nuvrel::testing::write_page(
        vault.path(), {"general/mail.md", "Mail", ":::secret[Mail]\npassword: Shared-Value-91!\npin: 1\n:::", t}, key);
    nuvrel::testing::write_page(vault.path(), {"general/solo.md", "Solo", ":::secret[Solo]\ntoken: abc\n:::", t}, key);
    nuvrel::testing::write_page(vault.path(), {"general/none.md", "None", "no blocks here", t}, key);

    auto report = scan_password_health(vault.path(), key);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->entries.size(), 3u);
    std::map<std::string, PasswordHealthEntry> by_path;
    // The scan's order is not relied on. Keying by path works here because no page has more than
    // one credential; with two, the later would overwrite the earlier.
    for (const auto& e : report->entries) by_path[e.page_path] = e;
    EXPECT_TRUE(by_path["general/bank.md"].reused);
    EXPECT_TRUE(by_path["general/mail.md"].reused);
    EXPECT_FALSE(by_path["general/solo.md"].reused);
    // Counts the entries that share a value, not the shared values: one value on two pages makes
    // two.
    EXPECT_EQ(report->summary.reused_count, 2u);
    EXPECT_EQ(report->summary.total, 3u);

    // The expected rating is taken from the estimator itself, so this checks that the scan passes
    // it on unchanged, and a retuned estimator does not break the test.
    const auto solo = nuvrel::generator::estimate_password_strength("abc");
    const auto& s = by_path["general/solo.md"];
    EXPECT_EQ(s.page_title, "Solo");
    EXPECT_EQ(s.label, "Solo");
    EXPECT_EQ(s.score, solo.score);
    EXPECT_EQ(s.label_text, solo.label);
    EXPECT_EQ(s.crack_time, solo.crack_time_display);
    EXPECT_DOUBLE_EQ(s.entropy_bits, solo.entropy_bits);

    // Adding up the buckets shows that an entry falls into exactly one score, without naming
    // which.
    std::uint64_t counted = 0;
    for (const auto& [score, n] : report->summary.by_score) counted += n;
    EXPECT_EQ(counted, 3u);

    // The reply names no value.
    const std::string json = password_health_json(*report);
    EXPECT_EQ(json.find("Shared-Value-91!"), std::string::npos);
    // ordered_json keeps the keys as they stand in the text. The default json type sorts them by
    // name, which would make the order check below meaningless.
    auto j = nlohmann::ordered_json::parse(json);
    std::vector<std::string> keys;
    for (auto& [k, _] : j["entries"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"page_title", "page_path", "label", "score", "label_text", "crack_time",
                                              "entropy_bits", "reused"}));
    keys.clear();
    for (auto& [k, _] : j["summary"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"total", "by_score", "reused_count"}));
}

TEST(PasswordHealth, ThreeEqualValuesAndTwoPairs) {
    nuvrel::testing::TempDir vault("nuvrel-health");
    const auto key = nuvrel::testing::test_key();
    const UtcDateTime t = UtcDateTime::from_unix(1'700'000'000);
    // Equal values count as reused within one block as well as across blocks: two in A and one in
    // B give three.
    nuvrel::testing::write_page(
        vault.path(), {"a.md", "A", ":::secret[A]\npassword: same\nkey: same\n:::\n:::secret[B]\npwd: same\n:::", t},
        key);
    auto three = scan_password_health(vault.path(), key);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->summary.reused_count, 3u);

    // Writes the same path again, so the second scan sees x1 twice and y2 twice, and the two pairs
    // add up to four reused entries.
    nuvrel::testing::write_page(vault.path(),
                                {"a.md", "A", ":::secret[A]\npassword: x1\nkey: x1\npwd: y2\ntoken: y2\n:::", t}, key);
    auto pairs = scan_password_health(vault.path(), key);
    ASSERT_TRUE(pairs);
    EXPECT_EQ(pairs->summary.reused_count, 4u);
}

TEST(PasswordHealth, EmptyVaultAndForeignKey) {
    nuvrel::testing::TempDir vault("nuvrel-health");
    const auto key = nuvrel::testing::test_key();
    auto empty = scan_password_health(vault.path(), key);
    ASSERT_TRUE(empty);
    // by_score is an empty object, not a row of zeros, so a reader must not expect a bucket for a
    // score that did not occur.
    EXPECT_EQ(password_health_json(*empty), R"({"entries":[],"summary":{"total":0,"by_score":{},"reused_count":0}})");

    // Blocks sealed under another key stay sealed and yield nothing.
    nuvrel::testing::write_page(vault.path(), {"a.md", "A", ":::secret[A]\npassword: x\n:::", {}},
                                nuvrel::testing::test_key());
    auto foreign = scan_password_health(vault.path(), key);
    // The scan still succeeds, so one page under another key costs its own entries and not the
    // whole report.
    ASSERT_TRUE(foreign);
    EXPECT_TRUE(foreign->entries.empty());
}
