// The security alert store: the strict record reading, untyped appends that keep what they
// cannot read, typed changes that keep an unusable file aside first, and a cap that drops
// resolved alerts before open ones.
#include "records/security_alerts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pages/internal_records.hpp"
#include "records/store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace fs = std::filesystem;
namespace rec = nuvrel::records;
namespace nt = nuvrel::testing;
using nlohmann::ordered_json;

namespace {

// The fixture gives each test its own temporary vault and a fixed key, and works on the alert file
// at two levels. Tests lay down raw text with put_plain, call the store functions, then look at
// the opened JSON through plain and ids, at the bytes on disk through file, or at the copies found
// by kept_aside. The text put down is unsealed, yet the store reads it with a key given; what the
// store saves itself is sealed.
class AlertStore : public ::testing::Test {
protected:
    fs::path file() const { return rec::store_file(vault_.path(), "security-alerts.json"); }
    // The file's JSON, opened with the key.
    std::string plain() const {
        return rec::read_store_text(vault_.path(), "security-alerts.json", rec::StoreForm{key_}).value_or("<none>");
    }
    // A fatal assertion needs a function returning void, and it leaves only this helper: the
    // calling test carries on after a failed write.
    void put_plain(const std::string& text) const { ASSERT_TRUE(nt::spit(file(), text)); }
    // Matches on the name prefix before the varying suffix. The iterator throws if the store's
    // directory does not exist, so call this only once something has been written there. The order
    // of the result is unspecified.
    std::vector<fs::path> kept_aside() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(file().parent_path()))
            if (e.path().filename().string().starts_with("security-alerts.json.unreadable-")) out.push_back(e.path());
        return out;
    }
    // Every field but id, type and resolved is fixed, so two calls with the same arguments
    // serialise alike and can be compared as text. The page path, label and dismissed flag keep
    // the defaults of the struct.
    static rec::SecurityAlert alert(std::string id, bool resolved = false, std::string type = "custom") {
        rec::SecurityAlert a;
        a.id = std::move(id);
        a.timestamp = "t";
        a.alert_type = std::move(type);
        a.severity = "low";
        a.title = "T";
        a.description = "D";
        a.resolved = resolved;
        return a;
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& e : ordered_json::parse(plain())) out.push_back(e["id"].get<std::string>());
        return out;
    }

    nt::TempDir vault_{"nuvrel-alerts"};
    // The parentheses matter: this is 32 bytes of value 9, whereas braces would make a vector of
    // the two bytes 32 and 9.
    std::vector<std::uint8_t> key_ = std::vector<std::uint8_t>(32, 9);
};

// The written form of one alert, compared byte for byte, so the order of its ten keys counts and
// an absent page path or label appears as null.
const std::string kStored =
    R"({"id":"a","timestamp":"t","alert_type":"x","severity":"s","title":"T","description":"D","page_path":null,"label":null,"dismissed":false,"resolved":false})";

}  // namespace

TEST_F(AlertStore, RecordsAreReadStrictlyAndWrittenWithEveryKeyInOrder) {
    // The array form is positional and needs exactly ten values, so an absent target must stand
    // there as null; the object form may leave it out. Unknown keys pass, while a missing flag, a
    // repeated key or a wrong type refuses the record.
    struct Case {
        const char* what;
        std::string json;
        bool ok;
    } cases[] = {
        {"keys in another order, target absent", R"({"resolved":true,"dismissed":false,"description":"D","title":"T",
            "severity":"s","alert_type":"x","timestamp":"t","id":"a"})",
         true},
        {"the array of ten values", R"(["a","t","x","s","T","D","p.md",null,false,true])", true},
        {"an unknown key", R"({"id":"a","timestamp":"t","alert_type":"x","severity":"s","title":"T",
            "description":"D","dismissed":false,"resolved":false,"extra":1})",
         true},
        {"no resolved", R"({"id":"a","timestamp":"t","alert_type":"x","severity":"s","title":"T",
            "description":"D","dismissed":false})",
         false},
        {"id twice", R"({"id":"a","id":"b","timestamp":"t","alert_type":"x","severity":"s","title":"T",
            "description":"D","dismissed":false,"resolved":false})",
         false},
        {"a number as page path", R"({"id":"a","timestamp":"t","alert_type":"x","severity":"s","title":"T",
            "description":"D","page_path":5,"dismissed":false,"resolved":false})",
         false},
        {"nine values", R"(["a","t","x","s","T","D",null,false,true])", false},
        {"eleven values", R"(["a","t","x","s","T","D",null,null,false,true,1])", false},
    };
    for (const auto& c : cases) {
        // Each record is stored alone in an array, so a list size of 1 means accepted and 0 means
        // refused.
        put_plain("[" + c.json + "]");
        const auto list = rec::load_security_alerts(vault_.path(), key_);
        EXPECT_EQ(list.size(), c.ok ? 1u : 0u) << c.what;
    }
    put_plain(R"([{"id":"a","timestamp":"t","alert_type":"x","severity":"s","title":"T","description":"D",
        "dismissed":false,"resolved":false,"extra":1}])");
    // A load followed by a save normalises the record: "extra" goes, and the two missing target
    // keys come back as null. The save also seals a file that was put down as plain text, as the
    // prefix checked below shows.
    ASSERT_TRUE(rec::save_security_alerts(vault_.path(), key_, rec::load_security_alerts(vault_.path(), key_)));
    EXPECT_EQ(plain(), "[" + kStored + "]");
    EXPECT_TRUE(nt::slurp(file()).starts_with("enc:v1:"));
}

TEST_F(AlertStore, NewAlertsCarryAVersionFourIdAndAnOffsetTime) {
    // 1,800,000,000,250 ms after the epoch is 2027-01-15 08:00:00.250 UTC, which must reappear
    // with its milliseconds and a numeric offset, not a Z.
    nt::TestClock clock(std::chrono::system_clock::time_point{std::chrono::milliseconds{1'800'000'000'250}});
    auto a = rec::new_security_alert("weak_password", "high", "T", "D", clock);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id.size(), 36u);
    // In the 8-4-4-4-12 layout of a UUID, index 14 is the first digit of the third group (8 + 1 +
    // 4 + 1), which holds the version. The next check requires lower-case hex.
    EXPECT_EQ(a->id[14], '4');
    EXPECT_EQ(a->id.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(a->timestamp, "2027-01-15T08:00:00.250+00:00");
    EXPECT_FALSE(a->page_path || a->label || a->dismissed || a->resolved);
    const auto t = rec::set_alert_target(*a, "", "");
    EXPECT_EQ(t.page_path, "");
    EXPECT_EQ(t.label, "");
}

TEST_F(AlertStore, AnAppendKeepsAnElementTheTypedReadRefuses) {
    // "zeta" stands before "alpha" on purpose: a rewrite that sorted the keys would change the
    // dump and fail below.
    const std::string bad = R"({"id":"odd","zeta":1,"alpha":[true]})";
    put_plain("[" + bad + "]");
    EXPECT_TRUE(rec::load_security_alerts(vault_.path(), key_).empty());
    ASSERT_TRUE(rec::append_security_alert(vault_.path(), key_, alert("new")));
    // ordered_json keeps the keys in file order; the plain json type would sort them, and the dump
    // could not be compared with the original text.
    const auto j = ordered_json::parse(plain());
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].dump(), bad);  // its keys, their order, unknown keys
    EXPECT_EQ(j[1]["id"], "new");
    EXPECT_TRUE(kept_aside().empty());
}

TEST_F(AlertStore, ATypedChangeKeepsAnUnusableFileAsideFirst) {
    // The append works on untyped elements, so it needs only a readable array. Resolving needs
    // each element to pass the typed read, so one bad element is enough to make the file unusable
    // for it.
    struct Case {
        const char* what;
        std::string bytes;
        bool append_keeps;  // the untyped append can still use it
    } cases[] = {
        {"one bad element", "[" + kStored + R"(,{"id":"b"}])", true},
        {"not an array", R"({"id":"a"})", false},
        {"not JSON", "[{", false},
        {"sealed under another key", "", false},
    };
    for (auto& c : cases) {
        // The case without bytes gets them here, sealed under 32 bytes of 1, which key_ cannot
        // open. The loop takes c by non-const reference so that both passes and the later
        // comparison use these same bytes.
        if (c.bytes.empty()) {
            auto other = nuvrel::pages::encrypt_value("[" + kStored + "]", std::vector<std::uint8_t>(32, 1));
            ASSERT_TRUE(other);
            c.bytes = *other;
        }
        for (const bool append : {false, true}) {
            // Clearing the whole directory also removes copies kept by the previous pass, which
            // would otherwise be counted in this one.
            fs::remove_all(file().parent_path());
            put_plain(c.bytes);
            if (append)
                ASSERT_TRUE(rec::append_security_alert(vault_.path(), key_, alert("n"))) << c.what;
            else
                ASSERT_TRUE(rec::resolve_alert_by_id(vault_.path(), key_, "a")) << c.what;
            const auto kept = kept_aside();
            // The bad element does not hinder an append, so nothing is set aside and the remaining
            // checks do not apply.
            if (append && c.append_keeps) {
                EXPECT_TRUE(kept.empty()) << c.what;
                continue;
            }
            ASSERT_EQ(kept.size(), 1u) << c.what << (append ? " (append)" : " (resolve)");
            // The copy holds the raw bytes as found, still sealed in the last case, so nothing is
            // lost by starting afresh.
            EXPECT_EQ(nt::slurp(kept[0]), c.bytes) << c.what;
            // The live file starts again from an empty list. With one bad element, resolving "a"
            // leaves "[]" although the stored "a" was valid: the typed read takes the whole list
            // or none of it.
            EXPECT_EQ(plain(), append ? "[" + rec::security_alert_json(alert("n")) + "]" : "[]") << c.what;
        }
    }
}

TEST_F(AlertStore, ResolveAndDismissTouchTheOldestOfAnIdAndRewriteEvenWithoutAMatch) {
    // With no file at all, a resolve that matches nothing still succeeds and creates one holding
    // an empty array.
    ASSERT_TRUE(rec::resolve_alert_by_id(vault_.path(), key_, "none"));
    EXPECT_EQ(plain(), "[]");
    for (const char* id : {"a", "b", "a"}) ASSERT_TRUE(rec::append_security_alert(vault_.path(), key_, alert(id)));
    // Both calls pick index 0, the first of the two alerts named "a". The repeated dismiss must
    // not move on to the next "a" at index 2, which the last expectation checks.
    ASSERT_TRUE(rec::resolve_alert_by_id(vault_.path(), key_, "a"));
    ASSERT_TRUE(rec::dismiss_alert_by_id(vault_.path(), key_, "a"));
    ASSERT_TRUE(rec::dismiss_alert_by_id(vault_.path(), key_, "a"));  // already dismissed: no change
    ASSERT_TRUE(rec::dismiss_alert_by_id(vault_.path(), key_, "zzz"));
    const auto list = rec::load_security_alerts(vault_.path(), key_);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(list[0].resolved && list[0].dismissed);
    EXPECT_FALSE(list[1].resolved || list[1].dismissed);
    EXPECT_FALSE(list[2].resolved || list[2].dismissed);
}

// The store holds 500 alerts. In the third case 500 + 3 is three too many: the resolved s100 and
// s300 go first, then the oldest open one, s0. In the fourth, s0 is open and survives, while the
// four oldest resolved ones, s1 to s4, go.
TEST_F(AlertStore, TheCapDropsResolvedAlertsFirstThenTheOldest) {
    struct Case {
        const char* what;
        std::vector<bool> stored_resolved;  // oldest first
        std::size_t raised;
        std::vector<std::string> gone;
    } cases[] = {
        {"all open", std::vector<bool>(500, false), 1, {"s0"}},
        {"all resolved", std::vector<bool>(500, true), 1, {"s0"}},
        {"a few resolved in the middle",
         [] {
             std::vector<bool> v(500, false);
             v[100] = v[300] = true;
             return v;
         }(),
         3,
         {"s0", "s100", "s300"}},
        {"an open one oldest, the rest resolved",
         [] {
             std::vector<bool> v(500, true);
             v[0] = false;
             return v;
         }(),
         4,
         {"s1", "s2", "s3", "s4"}},
    };
    for (const auto& c : cases) {
        ordered_json arr = ordered_json::array();
        for (std::size_t i = 0; i < c.stored_resolved.size(); ++i)
            arr.push_back(
                ordered_json::parse(rec::security_alert_json(alert("s" + std::to_string(i), c.stored_resolved[i]))));
        put_plain(arr.dump());
        // The new alerts are raised in one batch and the stored list passed in is ignored, so only
        // the cap decides what disappears.
        ASSERT_TRUE(rec::change_security_alerts(vault_.path(), key_, [&](const std::vector<rec::SecurityAlert>&) {
            rec::AlertChanges ch;
            for (std::size_t i = 0; i < c.raised; ++i) ch.raise.push_back(alert("n" + std::to_string(i)));
            return ch;
        })) << c.what;
        const auto got = ids();
        ASSERT_EQ(got.size(), 500u) << c.what;
        EXPECT_EQ(got.back(), "n" + std::to_string(c.raised - 1)) << c.what;
        for (const auto& g : c.gone) EXPECT_EQ(std::count(got.begin(), got.end(), g), 0) << c.what << " " << g;
        // The expected list is the stored ids without the dropped ones, then the raised ids, so
        // the comparison also catches a survivor that changed place.
        std::vector<std::string> want;
        for (std::size_t i = 0; i < c.stored_resolved.size(); ++i)
            if (std::find(c.gone.begin(), c.gone.end(), "s" + std::to_string(i)) == c.gone.end())
                want.push_back("s" + std::to_string(i));
        for (std::size_t i = 0; i < c.raised; ++i) want.push_back("n" + std::to_string(i));
        EXPECT_EQ(got, want) << c.what;  // order kept
    }
    // Saving an edited list does not trim.
    std::vector<rec::SecurityAlert> many(501, alert("m"));
    // 501 is one over the cap, so a trim would show as 500. The alerts share one id, so saving
    // does not merge duplicates either.
    ASSERT_TRUE(rec::save_security_alerts(vault_.path(), key_, many));
    EXPECT_EQ(rec::load_security_alerts(vault_.path(), key_).size(), 501u);
}

TEST_F(AlertStore, ABatchResolvesTypedThenAppendsAndWritesNothingWhenThereIsNothingToDo) {
    auto plan_none = [](const std::vector<rec::SecurityAlert>&) { return rec::AlertChanges{}; };
    // An empty set of changes succeeds without creating the file, unlike resolve_alert_by_id,
    // which writes even when nothing matches.
    ASSERT_TRUE(rec::change_security_alerts(vault_.path(), key_, plan_none));
    EXPECT_FALSE(fs::exists(file()));

    for (const char* id : {"w1", "x", "w2"})
        ASSERT_TRUE(rec::append_security_alert(vault_.path(), key_, alert(id, false, id[0] == 'w' ? "weak" : "x")));
    // The callback sees the list as stored before the batch, so it collects w1 and w2. The new w3
    // has the same type but is not among the ids to resolve, and stays open at the end.
    ASSERT_TRUE(rec::change_security_alerts(vault_.path(), key_, [](const std::vector<rec::SecurityAlert>& list) {
        rec::AlertChanges ch;
        for (const auto& a : list)
            if (a.alert_type == "weak") ch.resolve_ids.push_back(a.id);
        ch.raise.push_back(alert("w3", false, "weak"));
        return ch;
    }));
    const auto list = rec::load_security_alerts(vault_.path(), key_);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_TRUE(list[0].resolved);
    EXPECT_FALSE(list[1].resolved);
    EXPECT_TRUE(list[2].resolved);
    EXPECT_EQ(list[3].id, "w3");
    EXPECT_FALSE(list[3].resolved);
}
