/*
 * Checks the process-wide logger through two outlets: a capture callback that stores accepted
 * lines in g_lines, and files in a temporary folder that are read back. Level filtering is judged
 * from the captured entries; appending, rotation and whole lines under threads are judged from the
 * files. Because levels, capture and folder are global, the fixture sets them before each test and
 * puts them back after it. Tests that read a file flush the logger first.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace nlog = nuvrel::base::log;
using nuvrel::testing::TempDir;

namespace {

struct Captured {
    nlog::Level level;
    std::string target;
    std::string message;
};
// Guards the push in capture, which runs on whichever thread logs.
std::mutex g_mu;
std::vector<Captured> g_lines;

void capture(nlog::Level l, std::string_view t, std::string_view m) {
    std::lock_guard lock(g_mu);
    // The views are copied into strings so that an entry still owns its text after the logging
    // call has returned.
    g_lines.push_back({l, std::string(t), std::string(m)});
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Entries of an earlier test would shift the indexes that the tests look up, so the list
        // is emptied before the capture is installed.
        g_lines.clear();
        nlog::set_level(nlog::Level::Info);
        nlog::set_capture(&capture);
        ASSERT_TRUE(nlog::init(nullptr, false));
    }
    void TearDown() override {
        // The capture goes first and the null folder last, so that a later test neither adds to
        // g_lines by accident nor keeps logging to this test's folder.
        nlog::set_capture(nullptr);
        nlog::set_level(nlog::Level::Info);
        (void)nlog::init(nullptr, false);
    }
};

// Splits a log file at its line feeds and drops them. For "a\nb\n" the start moves 0, 2, 4 and
// ends at the size, 4; text after the last line feed would leave it short and fail the check. An
// empty file gives no lines and passes.
std::vector<std::string> lines_of(const fs::path& p) {
    auto text = nuvrel::base::read_file(p).value();
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i; (i = text.find('\n', start)) != std::string::npos; start = i + 1)
        out.push_back(text.substr(start, i - start));
    EXPECT_EQ(start, text.size()) << "file does not end with a line feed";
    return out;
}

}  // namespace

TEST(LogFormat, LineFormIsFixedAndUtc) {
    struct Case {
        std::int64_t t;
        nlog::Level level;
        const char* target;
        const char* message;
        const char* line;
    };
    // The pair around 951'782'400 straddles midnight before the leap day of 2000. An empty message
    // still leaves the space after the level, and braces in a finished message are text, not
    // placeholders.
    const Case cases[] = {
        {0, nlog::Level::Info, "nuvrel_lib", "Nuvrel v4.2.0 started",
         "[1970-01-01][00:00:00][nuvrel_lib][INFO] Nuvrel v4.2.0 started"},
        {1'800'000'000, nlog::Level::Warn, "nuvrel_lib::commands::sync", "Failed to start sync: x",
         "[2027-01-15][08:00:00][nuvrel_lib::commands::sync][WARN] Failed to start sync: x"},
        {951'782'399, nlog::Level::Error, "t", "", "[2000-02-28][23:59:59][t][ERROR] "},
        {951'782'400, nlog::Level::Debug, "t", "m", "[2000-02-29][00:00:00][t][DEBUG] m"},
        {86'399, nlog::Level::Trace, "t", "{} braces kept", "[1970-01-01][23:59:59][t][TRACE] {} braces kept"},
    };
    for (const auto& c : cases) EXPECT_EQ(nlog::format_line(c.t, c.level, c.target, c.message), c.line);
}

TEST_F(LogTest, InfoByDefaultAndPerTargetLevels) {
    nlog::debug("nuvrel_lib", "dropped {}", 1);
    nlog::info("nuvrel_lib", "kept {}", 2);
    // The level covers the target itself and paths below it after "::", so engine::indexer is
    // silenced while engineer is not.
    nlog::set_target_level("engine", nlog::Level::Warn);
    nlog::info("engine", "dropped");
    nlog::info("engine::indexer", "dropped");
    nlog::info("engineer", "kept, only a path prefix counts");
    nlog::warn("engine::directory", "kept");
    nlog::set_level(nlog::Level::Debug);
    nlog::debug("nuvrel_lib", "kept now");
    ASSERT_EQ(g_lines.size(), 4u);
    EXPECT_EQ(g_lines[0].message, "kept 2");
    EXPECT_EQ(g_lines[1].target, "engineer");
    EXPECT_EQ(g_lines[2].level, nlog::Level::Warn);
    EXPECT_EQ(g_lines[3].message, "kept now");
    // Neither SetUp nor TearDown touches target levels, so the Warn set for engine is raised back
    // to Info here, or later tests would inherit it.
    nlog::set_target_level("engine", nlog::Level::Info);
}

TEST_F(LogTest, LinesGoToOneFileInTheFolder) {
    TempDir dir;
    auto logs = dir / "data" / "logs";
    // The test makes neither data nor logs, so init has to create the missing parents as well.
    ASSERT_TRUE(nlog::init(&logs, false));
    nlog::info("nuvrel_lib", "[vault] unlocked {}", "ok");
    nlog::error("nuvrel_lib::api", "Local API auto-start on launch failed: {}", "bind");
    nlog::flush();
    // The target part takes any run of characters other than a closing bracket, so a message that
    // itself starts with a bracket, such as [vault], falls into the free tail.
    const std::regex line_re(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[[^\]]+\]\[(INFO|ERROR)\] .*$)");
    auto lines = lines_of(logs / "nuvrel.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], line_re)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("[nuvrel_lib][INFO] [vault] unlocked ok")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("[nuvrel_lib::api][ERROR] Local API auto-start on launch failed: bind"));
    std::vector<std::string> files;
    for (auto& e : fs::directory_iterator(logs)) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"nuvrel.log"});
}

TEST_F(LogTest, FilesAreAppendedToAcrossStarts) {
    TempDir dir;
    auto logs = dir.path();
    ASSERT_TRUE(nlog::init(&logs, false, nlog::Options{{"one"}}));
    nlog::info("t", "first");
    // A second init on the same folder and name stands in for a restart. Finding two lines
    // afterwards shows that the file was continued and not truncated.
    ASSERT_TRUE(nlog::init(&logs, false, nlog::Options{{"one"}}));
    nlog::info("t", "second");
    nlog::flush();
    EXPECT_EQ(lines_of(logs / "one.log").size(), 2u);
}

TEST_F(LogTest, RotationKeepsFiveStampedFilesUnderTheLimit) {
    TempDir dir;
    auto logs = dir.path();
    // The limit is 300 bytes with five rotated files kept. Each line below takes 75 bytes with its
    // line feed (32 of prefix, 42 of message), so at most four fit in a file and 40 lines force
    // repeated rotation.
    nlog::Options opts{{"nuvrel"}, 300, 5};
    ASSERT_TRUE(nlog::init(&logs, false, opts));
    // Rotations within one second reuse the stamp; the older file of that stamp moves to ".bak".
    for (int i = 0; i < 40; ++i) nlog::info("t", "line number {:04} with some padding to fill", i);
    nlog::flush();
    const std::regex rotated_re(R"(^nuvrel_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log$)");
    int rotated = 0;
    for (auto& e : fs::directory_iterator(logs)) {
        auto f = e.path().filename().string();
        EXPECT_LE(fs::file_size(e.path()), 300u) << f;
        // The pattern ends at ".log", so a ".log.bak" file is not counted and goes to the other
        // branch. The count can stay below five because rotations in the same second share a name.
        if (std::regex_match(f, rotated_re))
            ++rotated;
        else
            EXPECT_TRUE(f == "nuvrel.log" || f.ends_with(".log.bak")) << f;
    }
    EXPECT_GE(rotated, 1);
    EXPECT_LE(rotated, 5);
    auto current = lines_of(logs / "nuvrel.log");
    ASSERT_FALSE(current.empty());
    EXPECT_TRUE(current.back().ends_with("line number 0039 with some padding to fill"));
}

TEST_F(LogTest, AFolderThatCannotBeMadeIsAnError) {
    TempDir dir;
    ASSERT_TRUE(nuvrel::base::atomic_write(dir / "file", std::string_view("x")));
    // The parent is a regular file, so no directory can be made below it and the system answers
    // ENOTDIR, which must reach the caller as the error's code.
    auto bad = dir / "file" / "logs";
    auto r = nlog::init(&bad, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, ENOTDIR);
}

TEST_F(LogTest, RotationDeletesTheOldestRotatedFilesUntilFiveRemain) {
    TempDir dir;
    auto logs = dir.path();
    for (int d = 1; d <= 7; ++d)
        ASSERT_TRUE(nuvrel::base::atomic_write(logs / fmt::format("nuvrel_2020-01-0{}_10-00-00.log", d),
                                               std::string_view("old\n")));
    ASSERT_TRUE(nuvrel::base::atomic_write(logs / "Nuvrel_2020-01-01_10-00-00.log", std::string_view("other name\n")));
    // The first line takes 93 bytes and fits in 100; the second would make 186, so the first is
    // moved to a stamped file. That makes eight stamped files, and the three oldest, days 01 to
    // 03, go.
    ASSERT_TRUE(nlog::init(&logs, false, nlog::Options{{"nuvrel"}, 100, 5}));
    nlog::info("t", "{}", std::string(60, 'a'));
    nlog::info("t", "{}", std::string(60, 'b'));  // would pass 100 bytes: rotates first
    nlog::flush();
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(logs)) names.push_back(e.path().filename().string());
    // Sorting is by byte: capital N comes before n, and the dot of "nuvrel.log" before the
    // underscore of the stamped names. Among those, text order is time order, so the new one is
    // last.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 7u);
    EXPECT_EQ(names[0], "Nuvrel_2020-01-01_10-00-00.log");  // another name's files are left alone
    EXPECT_EQ(names[1], "nuvrel.log");
    EXPECT_EQ(names[2], "nuvrel_2020-01-04_10-00-00.log");
    EXPECT_EQ(names[5], "nuvrel_2020-01-07_10-00-00.log");
    EXPECT_GT(names[6], "nuvrel_2026");
    auto current = lines_of(logs / "nuvrel.log");
    ASSERT_EQ(current.size(), 1u);
    EXPECT_TRUE(current[0].ends_with(std::string(60, 'b')));
    auto moved = lines_of(logs / names[6]);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(moved[0].ends_with(std::string(60, 'a')));
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
    TempDir dir;
    auto logs = dir.path();
    // Turned off because this test reads only the file; the 2000 lines would otherwise pile up in
    // g_lines too.
    nlog::set_capture(nullptr);
    // The size limit stays at its default, which must hold the roughly 190 KB written here, since
    // all lines are looked for in one file.
    ASSERT_TRUE(nlog::init(&logs, false, nlog::Options{{"nuvrel"}}));
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < 500; ++i) nlog::info("nuvrel_lib", "[t{}] line {} {}", t, i, std::string(40, 'x'));
        });
    for (auto& t : ts) t.join();
    nlog::flush();
    const std::regex line_re(R"(^\[[-0-9]{10}\]\[[:0-9]{8}\]\[nuvrel_lib\]\[INFO\] \[t[0-3]\] line \d+ x{40}$)");
    auto lines = lines_of(logs / "nuvrel.log");
    ASSERT_EQ(lines.size(), 2000u);
    // The pattern covers the line from end to end, so two threads' text mixed in one line would
    // not match.
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, line_re)) << l;
}
