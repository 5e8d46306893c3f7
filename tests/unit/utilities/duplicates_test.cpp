// The duplicate finder's parts: the similarity measure, its own block reader and the grouping
// against each group's seed.
#include "utilities/duplicates.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.hpp"
#include "unit/utilities/vault_pages.hpp"

using namespace nuvrel::utilities;

namespace {

// MARTHA and MARHTA share six letters with one transposition: (1 + 1 + 5/6) / 3 = 0.9444, and the
// common prefix of three adds 3 * 0.1 * 0.0556, giving 0.9611. For "café" three of four characters
// match, giving 0.8333 and with the prefix 0.8833; counted in bytes the word would have length
// five and score lower.
TEST(JaroWinkler, PublishedValues) {
    struct Case {
        const char* a;
        const char* b;
        double want;
    } cases[] = {
        {"MARTHA", "MARHTA", 0.9611111111111111},
        {"DWAYNE", "DUANE", 0.84},
        {"DIXON", "DICKSONX", 0.8133333333333332},
        {"", "", 1.0},
        {"", "a", 0.0},
        {"abc", "xyz", 0.0},
        {"ab", "ba", 0.0},                          // window 0: no match across positions
        {"caf\u00e9", "cafe", 0.8833333333333333},  // one scalar, not two bytes
        {"docker", "doctor", 0.8444444444444444},
    };
    for (const auto& c : cases) EXPECT_NEAR(jaro_winkler(c.a, c.b), c.want, 1e-12) << c.a << " / " << c.b;
}

// The fields sit in a sorted map, so two blocks compare equal whatever order their lines had.
struct Block {
    std::string label;
    std::map<std::string, std::string> fields;
    bool operator==(const Block&) const = default;
};

std::vector<Block> blocks(std::string_view body) {
    std::vector<Block> out;
    for (const auto& b : collect_block_fields(body)) {
        Block x{b.label, {}};
        // The value is copied out of its holder into a plain string so that it can be compared
        // with the expected text.
        for (const auto& [k, v] : b.fields) x.fields[k] = std::string(v.view());
        out.push_back(std::move(x));
    }
    return out;
}

// This reader differs from the consolidation scan: a label ends at the first bracket even after a
// backslash, so a\]x gives "a\", and an unclosed block is dropped rather than kept. A line is
// split at its first colon, which is why ":::secret[x: y" turns into an empty key with the rest as
// value.
TEST(CollectBlockFields, LineRules) {
    struct Case {
        const char* name;
        const char* body;
        std::vector<Block> want;
    } cases[] = {
        {"padded key and value, capitals", ":::secret[A]\n  UserName  :  Bob  \n:::", {{"A", {{"username", "Bob"}}}}},
        {"empty value dropped, later key wins",
         ":::secret[A]\nurl:\nsite: a\nSITE: b\nplain line\n:::",
         {{"A", {{"site", "b"}}}}},
        {"value keeps later colons", ":::secret[A]\nurl: https://x:8080/\n:::", {{"A", {{"url", "https://x:8080/"}}}}},
        {"fenced block not read", "```\n:::secret[A]\nuser: a\n:::\n```\n:::secret[B]\n:::", {{"B", {}}}},
        {"unclosed dropped", ":::secret[A]\nuser: a\n", {}},
        {"second opener discards the first",
         ":::secret[A]\nuser: a\n:::secret[B]\nuser: b\n:::",
         {{"B", {{"user", "b"}}}}},
        {"empty label, escapes kept", ":::secret[]\n:::\n:::secret[a\\]x]\n:::", {{"", {}}, {"a\\", {}}}},
        {"opener without bracket is content", ":::secret[A]\n:::secret[x: y\n:::", {{"A", {{"", "::secret[x: y"}}}}},
        {"encrypted line is a field enc", ":::secret[A]\nenc:v1:AAAA\n:::", {{"A", {{"enc", "v1:AAAA"}}}}},
        {"crlf", ":::secret[A]\r\nuser: a\r\n:::\r\n", {{"A", {{"user", "a"}}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(blocks(c.body), c.want) << c.name;
}

// A user or url left out is absent, not empty. Title and path are the same for all entries, so
// they cannot explain a difference in the grouping.
DuplicateEntry dup_entry(std::string label, std::optional<std::string> user = {}, std::optional<std::string> url = {}) {
    return {"T", "p.md", std::move(label), std::move(user), std::move(url)};
}

// Flattens a group to its key followed by its member labels, so one comparison checks the key, the
// members and their order.
std::vector<std::vector<std::string>> labels(const std::vector<DuplicateGroup>& groups) {
    std::vector<std::vector<std::string>> out;
    for (const auto& g : groups) {
        std::vector<std::string> l{g.key};
        for (const auto& e : g.entries) l.push_back(e.label);
        out.push_back(std::move(l));
    }
    return out;
}

// In the chain case the second label scores 0.9 against the first, and the third 0.9 against the
// second but only 0.8 against the first. As the first is the seed, the third stays out. Docker and
// Doctor score 0.8444, more than PayPal and Payroll with 0.8222, yet only the latter pair is
// grouped, because a fair label also needs equal users. An entry that matches nothing forms no
// group.
TEST(GroupDuplicates, ComparedWithTheSeedOnly) {
    struct Case {
        const char* name;
        std::vector<DuplicateEntry> entries;
        std::vector<std::vector<std::string>> want;  // key, then member labels
    } cases[] = {
        {"case of the first kept", {dup_entry("GitHub"), dup_entry("github")}, {{"GitHub", "GitHub", "github"}}},
        {"same url",
         {dup_entry("Bank", "me", "https://b.example"), dup_entry("Mail", "me", "HTTPS://B.example")},
         {{"Bank", "Bank", "Mail"}}},
        {"same user alone is not enough", {dup_entry("Bank", "me"), dup_entry("Mail", "me")}, {}},
        {"fair label with equal users",
         {dup_entry("PayPal", "Ann"), dup_entry("Payroll", "ann")},
         {{"PayPal", "PayPal", "Payroll"}}},
        {"fair label with other users", {dup_entry("Docker", "bob"), dup_entry("Doctor", "carol")}, {}},
        {"chain does not extend",
         {dup_entry("abcdefgh"), dup_entry("abcdefxy"), dup_entry("abcdxyzw")},
         {{"abcdefgh", "abcdefgh", "abcdefxy"}}},
        {"both empty", {dup_entry(""), dup_entry("")}, {{"", "", ""}}},
        {"none", {dup_entry("alpha"), dup_entry("omega")}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(labels(group_duplicates(c.entries)), c.want) << c.name;
}

// Addresses under one naming scheme look alike letter by letter; only the host tells the sites
// apart, so one person's logins across a shop, mail, banks and a forum are no duplicates.
TEST(GroupDuplicates, SitesAreComparedByTheirHosts) {
    const std::string me = "sam.doe@mail.example.com";
    struct Case {
        const char* name;
        std::vector<DuplicateEntry> entries;
        std::vector<std::vector<std::string>> want;  // key, then member labels
    } cases[] = {
        {"one user's logins on other sites",
         {dup_entry("Shop", me, "https://shop.example.com/account"), dup_entry("Mail", me, "https://mail.example.com/"),
          dup_entry("Work mail", me, "https://mail.example.org/login"),
          dup_entry("Bank", me, "https://online.bank.example.com/"),
          dup_entry("Savings bank", me, "https://secure.savings-bank.example.com/"),
          dup_entry("Forum", me, "https://forum.example.net/login"),
          dup_entry("Shop again", me, "https://shop.example.com/login")},
         {{"Shop", "Shop", "Shop again"}}},
        {"one host, one user",
         {dup_entry("Mail", me, "https://mail.example.com/inbox"),
          dup_entry("Webmail", "SAM.DOE@mail.example.com", "mail.example.com")},
         {{"Mail", "Mail", "Webmail"}}},
        {"one host, a user on one side only",
         {dup_entry("Forum", me, "https://forum.example.net/"),
          dup_entry("Board", {}, "https://FORUM.example.net:443/x")},
         {{"Forum", "Forum", "Board"}}},
        {"one host, other users",
         {dup_entry("Mail", "ann", "https://mail.example.com/"), dup_entry("Mail", "bob", "https://mail.example.com/")},
         {}},
        {"www. is the same site",
         {dup_entry("Shop", {}, "https://www.shop.example.com/"), dup_entry("Store", {}, "shop.example.com")},
         {{"Shop", "Shop", "Store"}}},
        {"equal labels on other hosts",
         {dup_entry("Bank", me, "https://bank-one.example.com/"),
          dup_entry("Bank", me, "https://bank-two.example.com/")},
         {}},
        {"a site on one side only: the labels decide",
         {dup_entry("GitHub", {}, "https://github.com/login"), dup_entry("github")},
         {{"GitHub", "GitHub", "github"}}},
        {"an address without a host counts as none",
         {dup_entry("Shop", {}, "not an address"), dup_entry("Forum", {}, "not an address")},
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(labels(group_duplicates(c.entries)), c.want) << c.name;
}

TEST(FindDuplicates, FieldPrecedenceAndReplyForm) {
    nuvrel::testing::TempDir vault;
    const auto key = nuvrel::testing::test_key();
    // The page offers two candidates for each reply field, with the weaker one first, so the
    // result cannot come from line order: user wins over email, and site over domain.
    nuvrel::testing::write_page(
        vault.path(), {"a.md", "A", ":::secret[Mail]\nemail: e@x\nuser: u1\nDomain: d.example\nsite: s.example\n:::\n"},
        key);
    // A block without fields still makes an entry, since its label alone can be a duplicate.
    nuvrel::testing::write_page(vault.path(), {"b.md", "B", ":::secret[mail]\n:::\n"}, key);
    // The block is inside a code fence and must yield no entry; otherwise the report below would
    // list a third page.
    nuvrel::testing::write_page(vault.path(), {"c.md", "C", "```\n:::secret[Mail]\n:::\n```\n"}, key);
    auto entries = collect_duplicate_entries(vault.path(), key);
    // The test does not rely on the order in which pages are collected, so it sorts by path before
    // comparing the text.
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.page_path < y.page_path; });
    // The group is put together by hand, which tests the reply form apart from the grouping.
    // Absent fields are written as null rather than left out, so an entry has the same keys in
    // both cases.
    EXPECT_EQ(
        duplicate_report_json({DuplicateGroup{"Mail", entries}}),
        R"({"groups":[{"key":"Mail","entries":[{"page_title":"A","page_path":"a.md","label":"Mail","username":"u1","url":"s.example"},)"
        R"({"page_title":"B","page_path":"b.md","label":"mail","username":null,"url":null}]}]})");
    // Without groups the reply is still an object with an empty list.
    EXPECT_EQ(duplicate_report_json({}), R"({"groups":[]})");
}

}  // namespace
