// The password-health history: strict snapshots, the newest 100 kept, and a history that cannot
// be read kept aside before the next save replaces it.
#include "records/health_history.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "pages/internal_records.hpp"
#include "records/store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace rec = nuvrel::records;
namespace nt = nuvrel::testing;
namespace json = nuvrel::base::json;

namespace {

// Tests the password-health history from the strict snapshot reader up to the stored file. The
// reader test edits one valid text, kSnap, and expects each damaged variant to be refused. The
// history tests write through append_health_snapshot or put bytes in the file by hand, then
// compare the loaded scores, the raw bytes and the opened text. The raw bytes are needed because
// an unreadable history and an empty one load alike.
const std::string kSnap =
    R"({"timestamp":"t","score":90,"total_credentials":3,"weak_count":3,"reused_count":0,"old_count":0,"compromised_count":0,"weak_credentials":[],"reused_credentials":["a.md"],"compromised_credentials":[]})";

std::expected<rec::PasswordHealthSnapshot, json::JsonError> read(const std::string& text) {
    return json::read_text(text, rec::read_health_snapshot);
}

// The score carries n, so order and trimming can be read off the scores alone.
rec::PasswordHealthSnapshot numbered(std::uint32_t n) {
    rec::PasswordHealthSnapshot s;
    s.timestamp = "t" + std::to_string(n);
    s.score = n;
    return s;
}

class HealthHistory : public ::testing::Test {
protected:
    fs::path file() const { return rec::store_file(vault_.path(), "password-health.json"); }
    std::string plain() const {
        return rec::read_store_text(vault_.path(), "password-health.json", rec::StoreForm{key_}).value_or("<none>");
    }
    std::vector<std::uint32_t> scores() const {
        std::vector<std::uint32_t> out;
        for (const auto& s : rec::load_health_history(vault_.path(), key_)) out.push_back(s.score);
        return out;
    }

    nt::TempDir vault_{"nuvrel-health"};
    std::vector<std::uint8_t> key_ = std::vector<std::uint8_t>(32, 5);
};

}  // namespace

TEST(HealthSnapshot, ReadStrictly) {
    // Replaces the first match only. The searched text must occur in kSnap, because replace throws
    // std::out_of_range when find returns npos.
    auto with = [](const std::string& from, const std::string& to) {
        std::string s = kSnap;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        const char* what;
        std::string text;
        bool ok;
    } cases[] = {
        {"as stored", kSnap, true},
        {"an extra key", with("\"score\"", "\"extra\":{},\"score\""), true},
        {"the array of ten values", R"(["t",1,2,3,4,5,6,[],[],[]])", true},
        {"score 2.5", with("90", "2.5"), false},
        {"score -1", with("90", "-1"), false},
        {"score 4294967296", with("90", "4294967296"), false},
        {"score 1e2", with("90", "1e2"), false},
        {"no old_count", with("\"old_count\":0,", ""), false},
        {"score twice", with("\"score\":90", "\"score\":90,\"score\":91"), false},
        {"a number in a list", with("[\"a.md\"]", "[\"a.md\",7]"), false},
        {"a list as text", with("[\"a.md\"]", "\"a.md\""), false},
        {"nine values", R"(["t",1,2,3,4,5,6,[],[]])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.text).has_value(), c.ok) << c.what;
    // The largest 32-bit value is accepted as it is; one more, 4294967296, is refused in the table
    // above.
    EXPECT_EQ(read(with("90", "4294967295"))->score, 4294967295u);
    // Counts and lists are not compared; an extra key is not written back.
    EXPECT_EQ(rec::health_snapshot_json(*read(with("\"score\"", "\"extra\":{},\"score\""))), kSnap);
}

TEST_F(HealthHistory, TheNewestHundredStayInOrder) {
    EXPECT_TRUE(rec::load_health_history(vault_.path(), key_).empty());
    // 101 appends against a cap of 100 drop snapshot 1, so the list runs from 2 to 101.
    for (std::uint32_t n = 1; n <= 101; ++n) ASSERT_TRUE(rec::append_health_snapshot(vault_.path(), key_, numbered(n)));
    auto got = scores();
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.front(), 2u);
    EXPECT_EQ(got.back(), 101u);
    EXPECT_TRUE(nt::slurp(file()).starts_with("enc:v1:"));
    // The stored text itself begins with t2, so the trim happened in the file and not just in the
    // listing.
    EXPECT_TRUE(plain().starts_with(R"({"snapshots":[{"timestamp":"t2","score":2,"total_credentials":0,)"));

    // 150 put there by hand, as plain JSON: one append keeps the newest 100 of the 151.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (std::uint32_t n = 1; n <= 150; ++n)
        arr.push_back(nlohmann::ordered_json::parse(rec::health_snapshot_json(numbered(n))));
    // Plain JSON is accepted even though a key is in use. 150 stored and 1 added make 151, so the
    // oldest 51 go and 52 comes first.
    ASSERT_TRUE(nt::spit(file(), nlohmann::ordered_json{{"snapshots", arr}}.dump(2)));
    ASSERT_TRUE(rec::append_health_snapshot(vault_.path(), key_, numbered(151)));
    got = scores();
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.front(), 52u);
    EXPECT_EQ(got.back(), 151u);
    EXPECT_TRUE(nt::slurp(file()).starts_with("enc:v1:"));
}

TEST_F(HealthHistory, AnUnreadableHistoryReadsEmptyAndIsKeptAsideByTheNextSave) {
    // One bad snapshot makes the whole history unreadable, even though the snapshot before it is
    // valid. The 14 in the first case is the length of the removed text "old_count":0, with its
    // quotes and comma.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"one snapshot without old_count",
         R"({"snapshots":[)" + kSnap + "," + std::string(kSnap).replace(kSnap.find("\"old_count\":0,"), 14, "") + "]}"},
        {"no snapshots key", R"({"list":[]})"},
        {"sealed under another key",
         *nuvrel::pages::encrypt_value(R"({"snapshots":[]})", std::vector<std::uint8_t>(32, 1))},
    };
    for (const auto& c : cases) {
        // Clears the files set aside by the case before, so that exactly one can be expected
        // below.
        fs::remove_all(file().parent_path());
        ASSERT_TRUE(nt::spit(file(), c.bytes));
        EXPECT_TRUE(rec::load_health_history(vault_.path(), key_).empty()) << c.what;
        EXPECT_EQ(nt::slurp(file()), c.bytes) << c.what;  // reading never writes
        ASSERT_TRUE(rec::append_health_snapshot(vault_.path(), key_, numbered(7))) << c.what;
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(file().parent_path()))
            if (e.path().filename().string().starts_with("password-health.json.unreadable-")) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u) << c.what;
        EXPECT_EQ(nt::slurp(kept[0]), c.bytes) << c.what;
        // The new history starts from the appended snapshot; nothing is carried over from the
        // unreadable one.
        EXPECT_EQ(scores(), std::vector<std::uint32_t>{7}) << c.what;
    }
}
