// The statistics history and the device registry: their reading rules, their written form and
// the upsert; and the walk that counts secret blocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "records/device_registry.hpp"
#include "records/store.hpp"
#include "records/vault_stats.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace fs = std::filesystem;
namespace rec = nuvrel::records;
namespace json = nuvrel::base::json;
namespace nt = nuvrel::testing;

namespace {

// Runs the two reading stages, JSON parsing and then the typed read, and turns a failure of either
// into one string, so the table tests below need only ask whether a value came back. The root
// belongs to the local document, so the typed read must finish before this returns.
std::expected<rec::StatsSnapshot, std::string> read_snapshot(const std::string& text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error().to_string());
    auto r = rec::read_stats_snapshot(doc->root());
    if (!r) return std::unexpected(r.error().to_string());
    return *r;
}

// Builds a snapshot object around one member under test. The argument goes in last, after the
// comma, so pass it without a comma of its own. The password strength is left out, which the
// reader accepts.
std::string with(const std::string& member) {
    return R"({"timestamp":"t","total_secrets":0,"total_folders":0,"folder_counts":[],"tag_counts":[],)" + member + "}";
}

TEST(VaultStats, SnapshotsFollowTheReadingRules) {
    // Counts must be written as plain integers up to 4294967295, the largest unsigned 32-bit
    // value; one more is refused, and so are 3.0 and 1e2 although their values are whole. The
    // array form needs exactly seven values, so six fail even though the missing one could be
    // null. Nested counts may be a pair or an object with its keys in either order.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {with(R"("total_pages":4294967295)"), true},
        {with(R"("total_pages":-1)"), false},
        {with(R"("total_pages":2.5)"), false},
        {with(R"("total_pages":3.0)"), false},
        {with(R"("total_pages":1e2)"), false},
        {with(R"("total_pages":4294967296)"), false},
        {with(R"("total_pages":"3")"), false},
        {R"({"timestamp":"t","total_pages":1})", false},
        {R"(["t",1,2,3,[["f",1]],[{"count":2,"tag":"x"}],null])", true},
        {R"(["t",1,2,3,[],[]])", false},
        {R"(["t",1,2,3,[],[],null,null])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_snapshot(c.text).has_value(), c.ok) << c.text;
}

TEST(VaultStats, TheWrittenFormKeepsFieldOrderAndSinglePrecision) {
    // The strength passes through a single-precision float. 0.1 comes back as 0.1, not as the
    // longer digits its widened double would show; whole numbers gain ".0"; and 1e39, beyond the
    // float maximum of about 3.4e38, is written as null.
    struct Case {
        std::string strength;
        std::string written;
    } cases[] = {{"null", "null"}, {"3", "3.0"}, {"80", "80.0"}, {"0.1", "0.1"}, {"1e39", "null"}, {"2.75", "2.75"}};
    for (const auto& c : cases) {
        // The keys arrive shuffled, at the top level and inside the counts, along with an unknown
        // "extra", so the expected text proves that writing follows the field order and not the
        // input.
        auto s = read_snapshot(
            R"({"tag_counts":[{"tag":"x","count":2}],"avg_password_strength":)" + c.strength +
            R"(,"timestamp":"now","extra":1,"total_pages":1,"total_secrets":2,"total_folders":3,"folder_counts":[{"count":1,"folder":"f"}]})");
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(
            rec::stats_snapshot_json(*s),
            R"({"timestamp":"now","total_pages":1,"total_secrets":2,"total_folders":3,"folder_counts":[{"folder":"f","count":1}],"tag_counts":[{"tag":"x","count":2}],"avg_password_strength":)" +
                c.written + "}")
            << c.strength;
    }
    // Absent reads as none, and is written as null.
    auto absent = read_snapshot(with(R"("total_pages":0)"));
    ASSERT_TRUE(absent);
    EXPECT_TRUE(rec::stats_snapshot_json(*absent).ends_with(R"("avg_password_strength":null})"));
}

TEST(VaultStats, TheHistoryKeepsTheNewest365AndAnInvalidFileReadsEmpty) {
    nt::TempDir vault("nuvrel-stats");
    std::string many = "{\"snapshots\": [";
    // The index serves as the timestamp, so the entries that survive can be told apart later.
    for (int i = 0; i < 400; ++i)
        many += (i ? "," : "") + rec::stats_snapshot_json(rec::StatsSnapshot{std::to_string(i), 0, 0, 0, {}, {}, {}});
    many += "]}";
    const fs::path file = rec::store_file(vault.path(), "vault-stats.json");
    nt::spit(file, many);
    // Loading does not trim: an overlong file is returned in full, and only the append below cuts
    // it.
    EXPECT_EQ(rec::load_vault_stats(vault.path()).size(), 400u);
    ASSERT_TRUE(rec::append_stats_snapshot(vault.path(), rec::StatsSnapshot{"new", 0, 0, 0, {}, {}, {}}));
    auto list = rec::load_vault_stats(vault.path());
    ASSERT_EQ(list.size(), 365u);
    // 400 stored plus one new makes 401, so the 36 oldest, "0" to "35", are dropped and "36"
    // becomes the first.
    EXPECT_EQ(list.front().timestamp, "36");
    EXPECT_EQ(list.back().timestamp, "new");
    const std::string text = *nuvrel::base::read_file(file);
    // The file is indented by two spaces and ends at the closing brace without a newline.
    EXPECT_TRUE(text.starts_with("{\n  \"snapshots\": [\n    {\n      \"timestamp\": \"36\","));
    EXPECT_TRUE(text.ends_with("}"));
    EXPECT_FALSE(text.ends_with("\n"));
    // The same value written in by hand that the command refuses makes the whole history empty.
    nt::spit(file, "{\"snapshots\":[" + with(R"("total_pages":-1)") + "]}");
    EXPECT_TRUE(rec::load_vault_stats(vault.path()).empty());
}

TEST(DeviceRegistry, UpsertRefreshesOnlyNameAndLastSeenAndKeepsOneCurrent) {
    nt::TempDir vault("nuvrel-devices");
    // The clock moves only when advanced, so both times of a new device are equal, and a changed
    // last_seen later can be checked without sleeping.
    nt::TestClock clock;
    ASSERT_TRUE(rec::upsert_current_device(vault.path(), "desk", "Old", "linux", "desktop", clock));
    auto first = rec::load_device_registry(vault.path());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].first_seen, first[0].last_seen);
    EXPECT_TRUE(first[0].first_seen.ends_with("+00:00"));
    EXPECT_FALSE(first[0].biometric_enrolled);
    EXPECT_FALSE(first[0].last_synced);
    EXPECT_TRUE(first[0].is_current);

    clock.advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(rec::upsert_current_device(vault.path(), "phone", "P", "ios", "mobile", clock));
    // Ids are compared case-sensitively: "DESK" becomes a third entry and takes the current mark,
    // leaving "desk" as it was.
    ASSERT_TRUE(rec::upsert_current_device(vault.path(), "DESK", "Other case", "linux", "desktop", clock));
    clock.advance(std::chrono::seconds(2));
    // An existing id is updated in its place at index 0. The new os and device type are ignored,
    // so "linux" and "desktop" remain, and the current mark returns from "DESK".
    ASSERT_TRUE(rec::upsert_current_device(vault.path(), "desk", "New", "windows", "laptop", clock));
    auto list = rec::load_device_registry(vault.path());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].device_name, "New");
    EXPECT_EQ(list[0].os, "linux");
    EXPECT_EQ(list[0].device_type, "desktop");
    EXPECT_EQ(list[0].first_seen, first[0].first_seen);
    EXPECT_NE(list[0].last_seen, first[0].last_seen);
    // The flags add up as 0 or 1, so the sum is the number of current devices; the next line says
    // which one it is.
    EXPECT_EQ(list[0].is_current + list[1].is_current + list[2].is_current, 1);
    EXPECT_TRUE(list[0].is_current);

    // Removing the current entry leaves none current; an unknown id rewrites the same entries.
    ASSERT_TRUE(rec::remove_device(vault.path(), "desk"));
    ASSERT_TRUE(rec::remove_device(vault.path(), "nobody"));
    list = rec::load_device_registry(vault.path());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(list[0].is_current || list[1].is_current);
    // The literal is exactly 48 characters and stops inside "ios"; change it and the substr length
    // together. This form is compact, unlike the indented file.
    EXPECT_EQ(rec::devices_json(list).substr(0, 48), R"([{"device_id":"phone","device_name":"P","os":"io)");
}

TEST(DeviceRegistry, ExtraKeysGoAndAMissingLastSyncedIsWrittenAsNull) {
    nt::TempDir vault("nuvrel-devices");
    const fs::path file = rec::store_file(vault.path(), "device-registry.json");
    nt::spit(file, R"({"x":1,"devices":[{"device_id":"a","device_name":"A","os":"linux","device_type":"desktop",)"
                   R"("first_seen":"f","last_seen":"l","biometric_enrolled":true,"is_current":false,"note":"n"}]})");
    // Removing an id that is not there is used as a plain rewrite: the registry is read and
    // written back, which drops "x" and "note" and adds the missing last_synced.
    ASSERT_TRUE(rec::remove_device(vault.path(), "zzz"));
    EXPECT_EQ(
        *nuvrel::base::read_file(file),
        "{\n  \"devices\": [\n    {\n      \"device_id\": \"a\",\n      \"device_name\": \"A\",\n      \"os\": "
        "\"linux\",\n      \"device_type\": \"desktop\",\n      \"first_seen\": \"f\",\n      \"last_seen\": \"l\",\n"
        "      \"biometric_enrolled\": true,\n      \"last_synced\": null,\n      \"is_current\": false\n    }\n  "
        "]\n}");
}

TEST(WalkVaultPages, ListsEveryBlockOfEveryPageFileSortedByLabel) {
    nt::TempDir vault("nuvrel-walk");
    // Writes a page with one secret block for each character of labels, so "Aa" gives two blocks
    // in one file. The title also serves as the page id.
    auto page = [&](const std::string& rel, const std::string& title, const std::string& labels) {
        std::string body;
        for (char l : labels) body += ":::secret[" + std::string(1, l) + "]\nenc:v1:AAAA\n:::\n";
        nt::spit(vault.path() / rel, "---\nid: " + title + "\ntitle: " + title +
                                         "\ncreated_at: 2024-01-01T00:00:00Z\nupdated_at: "
                                         "2024-01-01T00:00:00Z\nfolder: f\n---\n" +
                                         body);
    };
    page("top.md", "Top", "b");
    page("f/inner.md", "Inner", "Aa");
    // Only the exact name "_media" is left out; this upper-case folder is walked like any other.
    // The pages labelled "x" are the ones that must not be listed: a media folder, a dot file, an
    // upper-case extension and the vault's own directory.
    page("f/_MEDIA/cased.md", "Cased", "c");
    page("f/_media/hidden.md", "Media", "x");
    page("f/.hidden.md", "Dot", "x");
    page("f/LOUD.MD", "Loud", "x");
    page(".securenotes/trash/t.md", "Trash", "x");
    // The front matter is not valid YAML. The page adds nothing to the list, and the walk goes on
    // with the others.
    nt::spit(vault.path() / "f/broken.md", "---\n: [\n---\n:::secret[x]\n:::\n");
    auto list = rec::walk_vault_pages(vault.path());
    std::vector<std::string> got;
    for (const auto& l : list) got.push_back(l.label + "@" + l.page_path);
    // The order follows the labels across files, upper case before lower for the same letter, so
    // "b" from top.md comes after both blocks of f/inner.md.
    EXPECT_EQ(got, (std::vector<std::string>{"A@f/inner.md", "a@f/inner.md", "b@top.md", "c@f/_MEDIA/cased.md"}));
    EXPECT_EQ(list[0].page_title, "Inner");
    EXPECT_EQ(list[0].folder, "f");
}

}  // namespace
