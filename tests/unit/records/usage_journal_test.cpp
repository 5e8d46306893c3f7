// The credential usage journal: the entry reader, what reads as an empty journal, the append
// that keeps earlier values as stored, and the two queries over credentials (page path, label).
#include "records/usage_journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/random.hpp"
#include "base/secret.hpp"
#include "pages/internal_records.hpp"
#include "records/store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace rec = nuvrel::records;
namespace json = nuvrel::base::json;
using nuvrel::base::UtcDateTime;

namespace {

// Makes a fresh 32-byte key on each call. It throws when no random bytes can be had, because it
// runs in a member initialiser of the fixture, where gtest's ASSERT macros cannot be used.
nuvrel::base::SecretBytes journal_key() {
    auto raw = nuvrel::base::random_array<32>();
    if (!raw) throw std::runtime_error("no random key");
    return nuvrel::base::SecretBytes(raw->begin(), raw->end());
}

// The values are positional: timestamp, page path, label, action, source, then domain and device
// id, both left empty. The JSON expected in the append test shows the same order.
rec::UsageEntry use(std::string ts, std::string path, std::string label) {
    return {std::move(ts), std::move(path), std::move(label), "copy", "desktop", std::nullopt, std::nullopt};
}

// Each test gets its own vault and key. `store` plants any text, valid or not, without going
// through the journal code; `plain` returns the unsealed text without parsing entries; `load` goes
// through the real reader. Comparing the last two separates what is stored from what the reader
// accepts.
class UsageJournal : public ::testing::Test {
protected:
    fs::path file() const { return rec::store_file(dir_.path(), "usage-journal.json"); }
    // Stores `text` as the journal, sealed like the program stores it.
    void store(std::string_view text) {
        // A failed ASSERT leaves only this helper, not the test that called it, which then goes on
        // with whatever file was there before.
        ASSERT_TRUE(nuvrel::pages::ensure_internal_dir(dir_.path()));
        auto sealed = nuvrel::pages::encrypt_value(text, key_);
        ASSERT_TRUE(sealed);
        ASSERT_TRUE(nuvrel::testing::spit(file(), *sealed));
    }
    std::string plain() const {
        auto t = rec::read_store_text(dir_.path(), "usage-journal.json", rec::StoreForm{key_});
        return t.value_or("<none>");
    }
    std::vector<rec::UsageEntry> load() const { return rec::load_usage_journal(dir_.path(), key_); }

    nuvrel::testing::TempDir dir_;
    nuvrel::base::SecretBytes key_ = journal_key();
};

// Keys may come in any order and unknown ones are ignored. `domain` and `device_id` may be null or
// absent, while a missing, repeated or wrongly typed field is an error that names the problem.
TEST(UsageEntryReader, Rules) {
    struct Case {
        const char* text;
        const char* want;  // "ok" or the error's message
    } cases[] = {
        {R"({"source":"s","action":"a","label":"l","page_path":"p","timestamp":"t","other":1})", "ok"},
        {R"({"timestamp":"t","page_path":"p","label":"l","action":"a","source":"s","domain":null,"device_id":"d"})",
         "ok"},
        {R"({"timestamp":"t","page_path":"p","label":"l","action":"a"})", "missing field `source`"},
        {R"({"timestamp":"t","timestamp":"u","page_path":"p","label":"l","action":"a","source":"s"})",
         "duplicate field `timestamp`"},
        {R"({"timestamp":1,"page_path":"p","label":"l","action":"a","source":"s"})",
         "invalid type: integer `1`, expected a string"},
        {R"({"timestamp":"t","page_path":"p","label":"l","action":"a","source":"s","domain":5})",
         "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto doc = json::parse(c.text);
        // Parsing has to succeed even for the text with `timestamp` twice: the repeated key is
        // reported by the entry reader, not by the parser.
        ASSERT_TRUE(doc) << c.text;
        auto e = rec::read_usage_entry(doc->root());
        // Success and failure are folded into one string, so a single comparison covers both and a
        // mismatch prints the actual message.
        EXPECT_EQ(e ? std::string("ok") : e.error().message, c.want) << c.text;
    }
}

TEST_F(UsageJournal, WhatReadsAsEmpty) {
    // No journal has been written yet, so this is the missing file.
    EXPECT_TRUE(load().empty());
    const std::string good = R"({"timestamp":"t","page_path":"p","label":"l","action":"a","source":"s"})";
    // Each text goes wrong in its own way: a good entry followed by one without `source`, an
    // object instead of an array, text after the root, and no JSON at all. The first shows that
    // one bad entry hides the good ones as well.
    for (std::string text : {"[" + good + R"(,{"timestamp":"t","page_path":"p","label":"l","action":"a"}])",
                             std::string(R"({"entries":[]})"), "[" + good + "] x", std::string("not json")}) {
        store(text);
        EXPECT_TRUE(load().empty()) << text;
    }
    // A plain file is read too.
    ASSERT_TRUE(nuvrel::testing::spit(file(), "[" + good + "]"));
    // This also proves that `good` is valid by itself, so the empty results above came from what
    // was put around it.
    ASSERT_EQ(load().size(), 1u);
    EXPECT_EQ(load()[0].domain, std::nullopt);
}

TEST_F(UsageJournal, AppendKeepsStoredValuesAndWritesCompact) {
    ASSERT_TRUE(rec::append_usage_entry(dir_.path(), key_, use("t0", "a.md", "x")));
    EXPECT_TRUE(nuvrel::testing::slurp(file()).starts_with("enc:v1:"));
    // Empty optionals are written as null rather than left out, and there is no white space
    // between tokens.
    EXPECT_EQ(
        plain(),
        R"([{"timestamp":"t0","page_path":"a.md","label":"x","action":"copy","source":"desktop","domain":null,"device_id":null}])");

    // Earlier values stay as stored: unknown and repeated keys, their order, number forms, other kinds.
    store("[ {\"b\" : 1.50, \"a\":\"x\\\"y, ]\", \"a\":2} ,\n 7, [ ], \"s\" ]");
    // White space outside strings goes, but 1.50 keeps its zero, "a" stays twice, and the `, ]`
    // after an escaped quote is not mistaken for the end of the array. Rebuilding the values from
    // parsed numbers and maps would lose these.
    ASSERT_TRUE(rec::append_usage_entry(dir_.path(), key_, use("t1", "b.md", "y")));
    EXPECT_EQ(
        plain(),
        R"([{"b":1.50,"a":"x\"y, ]","a":2},7,[],"s",{"timestamp":"t1","page_path":"b.md","label":"y","action":"copy","source":"desktop","domain":null,"device_id":null}])");
    EXPECT_TRUE(load().empty());  // the readers refuse the invalid values as a whole

    // A file that is not an array is kept aside and a new journal begun.
    store(R"({"not":"an array"})");
    ASSERT_TRUE(rec::append_usage_entry(dir_.path(), key_, use("t2", "c.md", "z")));
    EXPECT_EQ(load(), std::vector<rec::UsageEntry>{use("t2", "c.md", "z")});
    auto kept = std::count_if(
        fs::directory_iterator(file().parent_path()), fs::directory_iterator(),
        [](const auto& e) { return e.path().filename().string().starts_with("usage-journal.json.unreadable-"); });
    // One copy in total: the array with invalid items above was extended in place, so only the
    // object was set aside. The test for it is being an array, not having valid entries.
    EXPECT_EQ(kept, 1);
}

TEST_F(UsageJournal, CapKeepsTheNewest) {
    std::string text = "[";
    // Entries 0 to 5002 are 5003, and the append makes 5004. With "4" as the first one left, 0 to
    // 3 were dropped: 4 to 5002 are 4999 entries, and the new one makes 5000.
    for (int i = 0; i < 5003; ++i)
        text += (i ? "," : "") + std::string(R"({"timestamp":"t","page_path":")") + std::to_string(i) +
                R"(","label":"l","action":"a","source":"s","domain":null,"device_id":null})";
    store(text + "]");
    ASSERT_TRUE(rec::append_usage_entry(dir_.path(), key_, use("t", "new", "l")));
    auto all = load();
    ASSERT_EQ(all.size(), rec::kUsageJournalCap);
    EXPECT_EQ(all.front().page_path, "4");
    EXPECT_EQ(all.back().page_path, "new");
}

TEST(UsageQueries, RecentlyUsed) {
    // a.md with x occurs twice. The last two entries would both read "a:b:c" if path and label
    // were joined with a colon, so they check that the two are compared separately.
    const std::vector<rec::UsageEntry> j = {use("09:00", "a.md", "x"), use("09:30", "b.md", "y"),
                                            use("10:00", "a.md", "x"), use("11:00", "a:b", "c"),
                                            use("12:00", "a", "b:c")};
    auto stamps = [&](std::uint64_t limit) {
        std::vector<std::string> out;
        for (const auto& e : rec::recently_used(j, limit)) out.push_back(e.timestamp);
        return out;
    };
    // Newest first and one entry per credential: 09:00 is missing because the same credential was
    // used again at 10:00.
    EXPECT_EQ(stamps(10), (std::vector<std::string>{"12:00", "11:00", "10:00", "09:30"}));
    EXPECT_EQ(stamps(1), (std::vector<std::string>{"12:00"}));
    EXPECT_TRUE(stamps(0).empty());
}

TEST(UsageQueries, StaleCredentials) {
    const auto now = *UtcDateTime::parse_rfc3339("2024-03-11T08:00:00Z");
    const std::vector<rec::UsageEntry> j = {
        use("2024-01-01T00:00:00Z", "old.md", "x"),
        use("2024-03-10T08:00:00Z", "old.md", "x"),   // the last entry decides: not stale at 1 day
        use("2024-03-12T00:00:00Z", "late.md", "y"),  // later entry, older stamp: judged by it
        use("2024-01-01T00:00:00Z", "late.md", "y"),
        use("2023-01-01T00:00:00Z", "word.md", "z"),
        use("yesterday", "word.md", "z"),                 // not a time: never stale
        use("2024-03-01T10:00:00+02:00", "off.md", "w"),  // 08:00 UTC
        use("2024-01-01T00:00:00Z", "a:b.md", "Work: admin"),
    };
    auto stale = [&](std::int64_t days) {
        // An error becomes a one-element list, so the same comparison serves for results and for
        // refusals.
        auto r = rec::stale_credentials(j, days, now);
        if (!r) return std::vector<std::string>{r.error()};
        std::vector<std::string> out;
        for (const auto& s : *r) out.push_back(s.page_path + "|" + s.label + "|" + s.timestamp);
        // Sorted because the order of the result is not what is being tested.
        std::sort(out.begin(), out.end());
        return out;
    };
    // The cut-off is 2024-03-10T08:00Z. The last entry of old.md falls exactly on it and so is not
    // stale.
    EXPECT_EQ(stale(1),
              (std::vector<std::string>{"a:b.md|Work: admin|2024-01-01T00:00:00Z", "late.md|y|2024-01-01T00:00:00Z",
                                        "off.md|w|2024-03-01T10:00:00+02:00"}));
    // The cut-off itself is not stale: 10 days before now is 2024-03-01T08:00Z.
    EXPECT_EQ(stale(10).size(), 2u);
    // With 0 days the cut-off is `now` itself, and old.md from the day before joins the three
    // above.
    EXPECT_EQ(stale(0).size(), 4u);
    // A negative count moves the cut-off into the future, here to 2025-03-11. The same four are
    // stale, and word.md still stays out because its last stamp is not a time.
    EXPECT_EQ(stale(-365).size(), 4u);
    // The extreme values must be reported as an error rather than overflow in the date arithmetic.
    EXPECT_EQ(stale(INT64_MAX), std::vector<std::string>{"days out of range"});
    EXPECT_EQ(stale(INT64_MIN), std::vector<std::string>{"days out of range"});
    EXPECT_EQ(rec::stale_credentials_json({{"a", "b:c", "t"}}), R"([["a","b:c","t"]])");
}

}  // namespace
