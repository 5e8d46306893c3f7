// The import history and the share log: an append writes every old element back as it was read
// and trims to the cap, the listings are all or nothing, a file that cannot be used is kept aside
// byte for byte, and the share log is sealed under the vault key.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_nlohmann.hpp"
#include "records/import_history.hpp"
#include "records/share_log.hpp"
#include "records/store.hpp"
#include "records/untyped_append.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace rec = nuvrel::records;
namespace nt = nuvrel::testing;
namespace json = nuvrel::base::json;

namespace record_logs_test {
namespace {

// Tests two append-style logs at three levels: append_untyped on bare text, the typed record
// readers, and the load, append and mark calls on a vault folder. An append handles the stored
// elements as untyped values, so an element the typed reader refuses still survives it. Listings
// and marks read the file as typed records and take it whole or not at all. The import history is
// plain, indented JSON; the share log is compact and sealed under a key. When a write cannot use
// the old file, that file is moved to a name with ".unreadable-", which this helper looks for.
std::vector<fs::path> kept_aside(const fs::path& vault, const std::string& name) {
    std::vector<fs::path> out;
    const fs::path dir = rec::store_file(vault, name).parent_path();
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(name + ".unreadable-")) out.push_back(e.path());
    return out;
}

// numbers_as_written keeps the spelling of numbers such as 1.50 or 1E+2, which the append has to
// give back unchanged. A text that does not parse fails the test and yields null, so the caller
// can go on.
json::Value parsed(std::string_view text) {
    auto doc = json::parse(text, json::ParseOptions{.numbers_as_written = true});
    EXPECT_TRUE(doc) << text;
    return doc ? doc->root() : json::Value::null();
}

std::string appended(const std::string* current, std::string_view record, std::size_t cap, rec::JsonLayout layout) {
    auto out = rec::append_untyped(current, parsed(record), cap, layout);
    return out ? std::string(out->view()) : "<none>";
}

// The fields left unset here show up in the written text as null (filename, file_hash) or 0
// (secrets_imported, duplicates_skipped, failures).
rec::ImportRecord import_record(std::string source) {
    rec::ImportRecord r;
    r.timestamp = "2025-01-02 03:04";
    r.source = std::move(source);
    r.items_imported = 4;
    r.pages_created = 3;
    r.target_folder = "Imported";
    return r;
}

// Without an id the entry is written with "share_id":null, a case the marks must tell apart from
// an empty id.
rec::ShareLogEntry share(std::optional<std::string> id, std::string title = "Bank") {
    rec::ShareLogEntry e;
    e.timestamp = "t";
    e.item_title = std::move(title);
    e.page_path = "bank.md";
    e.share_type = "link";
    e.recipient = "";
    e.share_id = std::move(id);
    return e;
}

// Reads the text through the store and not through the typed listing, so entries the listing
// refuses can still be compared.
std::string sealed_plaintext(const fs::path& vault, std::span<const std::uint8_t> key) {
    return rec::read_store_text(vault, "share-log.json", rec::StoreForm{key}).value_or("<none>");
}

}  // namespace
}  // namespace record_logs_test

namespace {
using namespace record_logs_test;

TEST(UntypedAppend, OldElementsGoBackExactlyAsReadOnlyTheNewRecordIsBuilt) {
    // Key order, unknown and repeated keys, numbers as written, escapes, elements of any kind.
    const std::string old =
        R"([{"z":1,"a":{"k":[1.50,-0,1e3,1E+2]},"z":"again"},"text \"q\" \\ \u0001 é \ud83d\ude00",null,true,[],{}])";
    EXPECT_EQ(
        appended(&old, R"({"b":2,"a":null})", 10, rec::JsonLayout::Compact),
        R"([{"z":1,"a":{"k":[1.50,-0,1e3,1E+2]},"z":"again"},"text \"q\" \\ \u0001 é 😀",null,true,[],{},{"b":2,"a":null}])");
    // With no current text the append starts a new array.
    EXPECT_EQ(appended(nullptr, R"({"only":1})", 10, rec::JsonLayout::Compact), R"([{"only":1}])");

    // The pretty layout is the one every pretty writer of the program uses.
    const std::string plain = R"([{"x":[1,{"y":"a\nb"}],"e":[],"o":{},"t":"\u001f"},[[]]])";
    // ordered_json keeps the key order of the text, so its dump can serve as the reference for
    // both layouts. The sample includes empty and nested arrays and objects, where indented
    // layouts tend to differ.
    const auto want = nlohmann::ordered_json::parse(plain);
    auto with = want;
    with.push_back(nlohmann::ordered_json::parse(R"({"n":null})"));
    EXPECT_EQ(appended(&plain, R"({"n":null})", 10, rec::JsonLayout::Pretty), with.dump(2));
    EXPECT_EQ(rec::json_text(json::from_nlohmann(want), rec::JsonLayout::Compact), want.dump());
}

TEST(UntypedAppend, TheCapDropsTheOldestOnlyWhenPassed) {
    // Leaves the array open, so a caller can close it with "]" for the stored text or with ",0]"
    // for the expected result.
    auto numbers = [](int from, int to) {
        std::string s = "[";
        for (int i = from; i <= to; ++i) s += (i > from ? "," : "") + std::to_string(i);
        return s;
    };
    // The cap counts the new record too. With 4 stored and a cap of 5 the result is just full and
    // nothing goes; with 5 stored the 1 is dropped; with 9 stored there would be 10, so 1 to 5 go
    // and 6 to 9 stay before the new 0.
    struct Case {
        int stored;
        std::size_t cap;
        std::string want;
    } cases[] = {
        {2, 5, numbers(1, 2) + ",0]"},
        {4, 5, numbers(1, 4) + ",0]"},
        {5, 5, numbers(2, 5) + ",0]"},
        {9, 5, numbers(6, 9) + ",0]"},
    };
    for (const auto& c : cases) {
        const std::string stored = numbers(1, c.stored) + "]";
        EXPECT_EQ(appended(&stored, "0", c.cap, rec::JsonLayout::Compact), c.want) << c.stored;
    }
}

TEST(UntypedAppend, ATextThatIsNotOneJsonArrayGivesNone) {
    // An empty text is refused, unlike a null pointer. "[]" in quotes is valid JSON but a string,
    // and two arrays in a row are not one document.
    for (std::string bad : {"", "{\"a\":1}", "\"[]\"", "[1,]", "[1] x", "[1][2]", "enc:v1:AAAA", "[\"\xff\"]"}) {
        EXPECT_FALSE(rec::append_untyped(&bad, json::Value::null(), 10, rec::JsonLayout::Compact)) << bad;
    }
    // Blanks around the array are allowed and are not written back.
    std::string spaced = " \t\r\n[1]\n";
    EXPECT_EQ(appended(&spaced, "2", 10, rec::JsonLayout::Compact), "[1,2]");
}

TEST(ImportHistory, TheRecordReaderTakesTheTenFieldsAndRefusesWhatIsNoU32) {
    // Leaves out filename and file_hash, the two fields that may be missing. N marks the place
    // where each number is put in.
    const std::string base =
        R"("timestamp":"any text","source":"csv","items_imported":N,"pages_created":0,"secrets_imported":0,)"
        R"("duplicates_skipped":0,"failures":0,"target_folder":"f")";
    auto with = [&](std::string n) {
        std::string s = "{" + base + "}";
        return s.replace(s.find('N'), 1, n);
    };
    // The spelling decides, not the value: 12.0 and 1e2 are whole numbers but are refused because
    // they are not written as integers.
    for (std::string n : {"-1", "2.5", "12.0", "1e2", "4294967296", "\"3\""})
        EXPECT_FALSE(rec::read_import_record(parsed(with(n)))) << n;
    auto max = rec::read_import_record(parsed(with("4294967295")));
    ASSERT_TRUE(max);
    EXPECT_EQ(max->items_imported, 4294967295u);
    EXPECT_FALSE(max->filename);
    EXPECT_FALSE(max->file_hash);

    auto missing = rec::read_import_record(parsed(R"({"timestamp":"t"})"));
    ASSERT_FALSE(missing);
    // source is the first required field that is missing after timestamp, and the error names it.
    EXPECT_EQ(missing.error().message, "missing field `source`");
    // Position 1 is just after the opening brace, so source now occurs twice, and a repeated known
    // key is an error.
    EXPECT_FALSE(rec::read_import_record(parsed(with("1").insert(1, R"("source":"x",)"))));
    // A record may also be an array of its ten values in field order: the null is filename, 1 to 5
    // are the counts ending with failures, then come the hash and the folder.
    auto seq = rec::read_import_record(parsed(R"(["t","s",null,1,2,3,4,5,"h","f"])"));
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->file_hash, "h");
    EXPECT_EQ(seq->failures, 5u);
}

TEST(ImportHistory, AppendsPlainAndPrettyTrimsTo200AndKeepsWhatTheListingRefuses) {
    nt::TempDir vault("nuvrel-imports");
    EXPECT_TRUE(rec::load_import_history(vault.path()).empty());
    const fs::path file = rec::store_file(vault.path(), "import-history.json");

    // A hand-written element without "failures": the listing is empty, the append keeps it.
    const std::string odd = R"({"source":"kept","extra":[1.0]})";
    // The element is valid JSON but no valid record, which separates what an append needs from
    // what a listing needs.
    nt::spit(file, "[" + odd + "]");
    ASSERT_TRUE(rec::append_import_record(vault.path(), import_record("new")));
    // Still empty after a successful append: one refused element hides the new record from the
    // listing as well.
    EXPECT_TRUE(rec::load_import_history(vault.path()).empty());
    auto text = nt::slurp(file);
    // The kept element is indented like the rest, but 1.0 must not shrink to 1.
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"source\": \"kept\",\n    \"extra\": [\n      1.0\n    ]\n  },\n"))
        << text;
    // The file was a JSON array and so could be used by the append; nothing had to be set aside.
    EXPECT_TRUE(kept_aside(vault.path(), "import-history.json").empty());

    // 250 records numbered 0 to 249 and one more make 251. The cap of 200 drops the first 51, so
    // the list starts at "51", and index 198 holds 51 + 198 = "249", just before the new record.
    std::string many = "[";
    for (int i = 0; i < 250; ++i) {
        nlohmann::ordered_json r = {
            {"source", std::to_string(i)}, {"timestamp", "t"},        {"items_imported", 0}, {"pages_created", 0},
            {"secrets_imported", 0},       {"duplicates_skipped", 0}, {"failures", 0},       {"target_folder", "f"}};
        many += (i ? "," : "") + r.dump();
    }
    nt::spit(file, many + "]");
    ASSERT_TRUE(rec::append_import_record(vault.path(), import_record("last")));
    auto list = rec::load_import_history(vault.path());
    ASSERT_EQ(list.size(), 200u);
    EXPECT_EQ(list.front().source, "51");
    EXPECT_EQ(list[198].source, "249");
    EXPECT_EQ(list.back(), import_record("last"));
    // The writer puts out all ten fields in a fixed order, with null for a filename or hash that
    // is not set.
    EXPECT_EQ(
        rec::import_history_json({list.back()}),
        R"([{"timestamp":"2025-01-02 03:04","source":"last","filename":null,"items_imported":4,"pages_created":3,)"
        R"("secrets_imported":0,"duplicates_skipped":0,"failures":0,"file_hash":null,"target_folder":"Imported"}])");
}

TEST(ImportHistory, AFileThatIsNoJsonArrayIsKeptAsideBeforeTheAppend) {
    // The import history has no key, so a sealed text is just another text that is not an array.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"an object", R"({"records": []})"},
        {"sealed text", "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        {"not UTF-8", "[\"\xff\"]"},
        {"cut short", "[{\"source\":"},
    };
    for (const auto& c : cases) {
        // A new vault for each case, so the count of files set aside starts at zero.
        nt::TempDir vault("nuvrel-imports");
        const fs::path file = rec::store_file(vault.path(), "import-history.json");
        nt::spit(file, c.bytes);
        ASSERT_TRUE(rec::append_import_record(vault.path(), import_record("new"))) << c.what;
        auto kept = kept_aside(vault.path(), "import-history.json");
        ASSERT_EQ(kept.size(), 1u) << c.what;
        EXPECT_EQ(nt::slurp(kept[0]), c.bytes) << c.what;
        auto list = rec::load_import_history(vault.path());
        ASSERT_EQ(list.size(), 1u) << c.what;
        EXPECT_EQ(list[0].source, "new");
    }
}

TEST(ShareLog, SealedCompactAndReadOnlyWithTheKeyItWasWrittenUnder) {
    nt::TempDir vault("nuvrel-shares");
    const std::vector<std::uint8_t> key(32, 3), other(32, 4);
    EXPECT_TRUE(rec::load_share_log(vault.path(), key).empty());
    ASSERT_TRUE(rec::append_share_log_entry(vault.path(), key, share(std::nullopt)));
    const fs::path file = rec::store_file(vault.path(), "share-log.json");
    // These exact bytes are compared again after another key has forced the file aside.
    const std::string sealed = nt::slurp(file);
    EXPECT_TRUE(sealed.starts_with("enc:v1:"));
    EXPECT_EQ(sealed_plaintext(vault.path(), key),
              R"([{"timestamp":"t","item_title":"Bank","page_path":"bank.md","share_type":"link","recipient":"",)"
              R"("expires_at":null,"accessed":false,"revoked":false,"share_id":null}])");
    // A wrong key gives an empty list, the same result as a log that does not exist.
    EXPECT_TRUE(rec::load_share_log(vault.path(), other).empty());

    // Under another key the log cannot be opened: the next append keeps it aside untouched.
    ASSERT_TRUE(rec::append_share_log_entry(vault.path(), other, share("x")));
    auto kept = kept_aside(vault.path(), "share-log.json");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(nt::slurp(kept[0]), sealed);
    auto now = rec::load_share_log(vault.path(), other);
    // The new log holds the one new entry; nothing is taken over from the log that could not be
    // opened.
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].share_id, "x");

    // A plain log put there by hand is read, and sealed by the next write.
    nt::spit(
        file,
        R"([{"timestamp":"t","item_title":"a","page_path":"p","share_type":"s","recipient":"r","accessed":true,"revoked":false,"x":1}])");
    // The entry has no expires_at and no share_id and carries an unknown "x", yet it is listed.
    EXPECT_EQ(rec::load_share_log(vault.path(), key).size(), 1u);
    ASSERT_TRUE(rec::append_share_log_entry(vault.path(), key, share("y")));
    EXPECT_TRUE(nt::slurp(file).starts_with("enc:v1:"));
    // The old entry comes back as it was: "x" is kept, and the fields it lacked are not filled in
    // with null.
    EXPECT_TRUE(
        sealed_plaintext(vault.path(), key)
            .starts_with(
                R"([{"timestamp":"t","item_title":"a","page_path":"p","share_type":"s","recipient":"r","accessed":true,"revoked":false,"x":1},)"));
}

TEST(ShareLog, MarksSetTheFlagOnEveryExactMatchAndNeverOnANullId) {
    nt::TempDir vault("nuvrel-shares");
    const std::vector<std::uint8_t> key(32, 5);
    // A mark on a vault without a log succeeds and still writes a sealed, empty list.
    ASSERT_TRUE(rec::mark_share(vault.path(), key, "none", rec::ShareMark::Accessed));
    EXPECT_EQ(sealed_plaintext(vault.path(), key), "[]");

    // Near misses around "a": another case, a trailing blank, an empty id and no id at all.
    for (auto id : std::vector<std::optional<std::string>>{"a", "A", "a", std::nullopt, "", "a "})
        ASSERT_TRUE(rec::append_share_log_entry(vault.path(), key, share(id)));
    ASSERT_TRUE(rec::mark_share(vault.path(), key, "a", rec::ShareMark::Revoked));
    // An empty id is an id like the others, so this hits the entry at index 4 and not the one at
    // index 3, whose id is null.
    ASSERT_TRUE(rec::mark_share(vault.path(), key, "", rec::ShareMark::Accessed));
    // Marking twice leaves the flag set; a mark sets and does not toggle.
    ASSERT_TRUE(rec::mark_share(vault.path(), key, "a", rec::ShareMark::Revoked));
    auto list = rec::load_share_log(vault.path(), key);
    ASSERT_EQ(list.size(), 6u);
    const bool revoked[] = {true, false, true, false, false, false};
    const bool accessed[] = {false, false, false, false, true, false};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(list[i].revoked, revoked[i]) << i;
        EXPECT_EQ(list[i].accessed, accessed[i]) << i;
    }
    // The opened texts are compared, so the check does not depend on the sealed bytes staying the
    // same.
    const auto before = sealed_plaintext(vault.path(), key);
    ASSERT_TRUE(rec::mark_share(vault.path(), key, "unknown", rec::ShareMark::Revoked));
    EXPECT_EQ(sealed_plaintext(vault.path(), key), before);
}

TEST(ShareLog, AMarkKeepsALogTheTypedReadRefusesAsideAndAnAppendKeepsItsBadEntry) {
    nt::TempDir vault("nuvrel-shares");
    const std::vector<std::uint8_t> key(32, 6);
    const fs::path file = rec::store_file(vault.path(), "share-log.json");
    const std::string no_accessed =
        R"([{"timestamp":"t","item_title":"a","page_path":"p","share_type":"s","recipient":"r","revoked":false,"share_id":"a"}])";
    nt::spit(file, no_accessed);
    // The entry lacks "accessed", which the typed reader requires, so the listing is empty.
    EXPECT_TRUE(rec::load_share_log(vault.path(), key).empty());
    ASSERT_TRUE(rec::append_share_log_entry(vault.path(), key, share("b")));
    // The expected start is the old text without its closing bracket, followed by a comma and the
    // new entry.
    EXPECT_TRUE(sealed_plaintext(vault.path(), key).starts_with(no_accessed.substr(0, no_accessed.size() - 1) + ",{"));
    EXPECT_TRUE(kept_aside(vault.path(), "share-log.json").empty());

    const std::string sealed = nt::slurp(file);
    // The mark reports success although "b" ends up unmarked: the typed read refuses the whole log
    // because of entry "a", so both entries move aside and an empty log takes their place.
    ASSERT_TRUE(rec::mark_share(vault.path(), key, "b", rec::ShareMark::Accessed));
    auto kept = kept_aside(vault.path(), "share-log.json");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(nt::slurp(kept[0]), sealed);
    EXPECT_EQ(sealed_plaintext(vault.path(), key), "[]");
}

}  // namespace
