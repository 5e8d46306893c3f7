// Reading the access log back: month and line order, the limit, the client filter, and the
// lines and files that are passed over.
#include "vault/access_log_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::vault {
namespace {

namespace fs = std::filesystem;
using nuvrel::testing::spit;

// The number n goes into the target and the duration, so a test can tell lines apart by target.
// The day is n % 9 + 1, which stays a single digit from 1 to 9 and keeps the date valid for large
// n. The extra text lands between client_name and action and must bring its own leading comma.
// Doubled braces are fmt's way to write one brace.
std::string line(std::string_view client, int n, std::string_view extra = R"(,"scope":"Notes")") {
    return fmt::format(
        R"({{"ts":"2026-03-0{}T10:00:00Z","client_id":"{}","client_name":"n"{},"action":"page.read","method":"GET",)"
        R"("target":"/api/pages/{}.md","status":200,"duration_ms":{}}})",
        n % 9 + 1, client, extra, n, n);
}

std::vector<std::string> targets(const std::vector<AccessEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.target);
    return out;
}

class AccessLogReaderTest : public ::testing::Test {
protected:
    // Builds the name the reader looks for, such as access-2026-03.jsonl. Tests of other names
    // write their files directly.
    void month(std::string_view name, std::string_view text) {
        spit(dir_ / ("access-" + std::string(name) + ".jsonl"), text);
    }
    // Without a client there is no filter; an empty string is a filter of its own. Errors are
    // thrown, so a failed read cannot pass for an empty log.
    std::vector<AccessEntry> read(std::size_t limit, std::optional<std::string> client = std::nullopt) {
        auto r = read_access_log_entries(vault_.path(), limit, client);
        if (!r) throw std::runtime_error(r.error().to_string());
        return *r;
    }

    nuvrel::testing::TempDir vault_{"nuvrel-access-read"};
    // Must stay below vault_: members are initialised in the order of declaration, and this one
    // uses the vault's path.
    fs::path dir_ = access_log_dir(vault_.path());
};

TEST_F(AccessLogReaderTest, NewestMonthFirstAndLastLineFirst) {
    month("2026-02", line("a", 1) + "\n" + line("a", 2) + "\n");
    // Mixes CRLF and LF endings and leaves the last line open; all three lines must still be read.
    month("2026-03", line("a", 3) + "\r\n" + line("b", 4) + "\n" + line("a", 5));  // last line without LF
    EXPECT_EQ(targets(read(10)), (std::vector<std::string>{"/api/pages/5.md", "/api/pages/4.md", "/api/pages/3.md",
                                                           "/api/pages/2.md", "/api/pages/1.md"}));
    // The limit takes the newest entries: both come from March, and February adds nothing.
    EXPECT_EQ(targets(read(2)), (std::vector<std::string>{"/api/pages/5.md", "/api/pages/4.md"}));
    EXPECT_TRUE(read(0).empty());
    EXPECT_EQ(targets(read(10, "b")), (std::vector<std::string>{"/api/pages/4.md"}));
    EXPECT_TRUE(read(10, "nobody").empty());
}

TEST_F(AccessLogReaderTest, EmptyClientIdKeepsOnlyUnauthenticated) {
    month("2026-03", line("", 1) + "\n" + line("a", 2) + "\n" + line("", 3) + "\n");
    EXPECT_EQ(targets(read(10, "")), (std::vector<std::string>{"/api/pages/3.md", "/api/pages/1.md"}));
}

TEST_F(AccessLogReaderTest, DamagedLinesAreLeftOut) {
    // Has no scope key at all, which is accepted and read as no scope.
    std::string good = line("a", 1, "");
    const std::string lines[] = {
        "",
        "   ",
        line("a", 2, R"(,"scope":null)"),
        line("a", 3, R"(,"scope":"Notes","client_id":"twice")"),
        line("a", 4, R"(,"scope":"Admin")"),
        line("a", 5) + " {}",
        line("a", 6) + "   ",
        R"({"ts":"2026-03-01T10:00:00Z","client_id":"a","client_name":"n","action":"x","method":"GET","target":"t","duration_ms":1})",
        R"({"ts":"2026-03-01T10:00:00Z","client_id":"a","client_name":"n","action":"x","method":"GET","target":"t","status":70000,"duration_ms":1})",
        R"({"ts":"2026-03-01T10:00:00Z","client_id":"a","client_name":"n","action":"x","method":"GET","target":"t","status":"200","duration_ms":1})",
        R"({"ts":"2026-03-01T10:00:00Z","client_id":"a","client_name":"n","action":"x","method":"GET","target":"t","status":200,"duration_ms":-1})",
        R"({"ts":"not a time","client_id":"a","client_name":"n","action":"x","method":"GET","target":"t","status":200,"duration_ms":1})",
        R"({"ts":"2026-03-01T10:00:00+02:00","client_id":"a","client_name":"n","action":"x","method":"GET","target":"offset","status":200,"duration_ms":1,"extra":[1]})",
        line("a", 7).substr(0, 60),
    };
    std::string text = good + "\n";
    for (const auto& l : lines) text += l + "\n";
    month("2026-03", text);
    const auto got = read(100);
    // Newest first, four lines survive: the one with an offset and an unknown key, the one with
    // trailing blanks, the one with a null scope, and the one without a scope. A repeated key, an
    // unknown scope, text after the object, a missing or mistyped field, a status of 70000, which
    // exceeds 16 bits, a negative duration, a bad time and a cut line each cost only their own
    // line.
    EXPECT_EQ(targets(got),
              (std::vector<std::string>{"offset", "/api/pages/6.md", "/api/pages/2.md", "/api/pages/1.md"}));
    // Writing the entries back gives one form: the absent scope becomes null, 10:00 at +02:00
    // becomes 08:00 in UTC, and the unknown key "extra" is gone.
    EXPECT_EQ(access_entries_json({got.back(), got.front()}),
              "[" + line("a", 1, R"(,"scope":null)") +
                  R"(,{"ts":"2026-03-01T08:00:00Z","client_id":"a","client_name":"n","scope":null,"action":"x",)"
                  R"("method":"GET","target":"offset","status":200,"duration_ms":1}])");
}

TEST_F(AccessLogReaderTest, InvalidUtf8EndsThatFileOnly) {
    month("2026-03", line("a", 1) + "\n" + line("a", 2) + "\nbad \xff line\n" + line("a", 3) + "\n");
    month("2026-02", line("a", 4) + "\n");
    EXPECT_EQ(targets(read(10)), (std::vector<std::string>{"/api/pages/2.md", "/api/pages/1.md", "/api/pages/4.md"}));
}

TEST_F(AccessLogReaderTest, LongFileAcrossBufferBoundaries) {
    std::string text;
    // At roughly 180 bytes a line this makes over 300 KB, so that lines are likely to straddle the
    // reader's buffers.
    for (int i = 0; i < 2000; ++i) text += line("a", i) + "\n";
    month("2026-03", text);
    const auto got = read(1000);
    ASSERT_EQ(got.size(), 1000u);
    // The limit keeps the last 1000 of the 2000 lines, from 1999 down to 1000. A line lost or
    // split on the way would shift the far end.
    EXPECT_EQ(got.front().target, "/api/pages/1999.md");
    EXPECT_EQ(got.back().target, "/api/pages/1000.md");
}

TEST_F(AccessLogReaderTest, OnlyMonthFilesAreRead) {
    EXPECT_TRUE(read(10).empty());  // no folder
    // Each of these names misses the pattern in one way: a month of one digit, another extension,
    // an underscore for the hyphen, or an unrelated name. Their contents are valid lines, so only
    // the name can keep them out.
    spit(dir_ / "access-2001-1.jsonl", line("a", 1) + "\n");
    spit(dir_ / "access-2001-01.json", line("a", 2) + "\n");
    spit(dir_ / "access-2001_01.jsonl", line("a", 3) + "\n");
    spit(dir_ / "notes.txt", line("a", 4) + "\n");
    EXPECT_TRUE(read(10).empty());
    month("2001-01", line("a", 5) + "\n");
    EXPECT_EQ(targets(read(10)), (std::vector<std::string>{"/api/pages/5.md"}));
}

TEST_F(AccessLogReaderTest, UnreadableFolderIsAnError) {
    // A plain file stands where the folder belongs. Unlike a missing folder, which reads as an
    // empty log, this must be reported with the system's own error.
    spit(dir_, "not a folder");
    auto r = read_access_log_entries(vault_.path(), 10, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace nuvrel::vault
