// The access log's month files: the line, the owner-only modes, the month of a time, the
// thinning to the retention when a new month's file begins, and lines held for one write.
#include "api/access_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::api {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using vault::access_log_dir;
using vault::access_log_file_path;
using vault::list_access_log_files;

base::UtcDateTime at(int y, unsigned mo, unsigned d = 15, unsigned h = 12, unsigned mi = 0, unsigned s = 0,
                     std::uint32_t ns = 0) {
    return *base::UtcDateTime::from_civil(y, mo, d, h, mi, s, ns);
}

AccessEntry entry(base::UtcDateTime ts) {
    AccessEntry e;
    e.ts = ts;
    e.client_id = "c-1";
    e.client_name = "Tool \"one\"";
    e.scope = vault::ClientScope::Secrets;
    e.action = "page.read";
    e.method = "GET";
    e.target = "/api/pages/work/plan.md";
    e.status = 501;
    e.duration_ms = 3;
    return e;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(slurp(p));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class AccessLog : public ::testing::Test {
protected:
    testing::TempDir vault{"nuvrel-access-log"};
    fs::path dir() const { return access_log_dir(vault.path()); }
    fs::path month(std::string_view m) const { return access_log_file_path(vault.path(), m); }
    void seed(std::initializer_list<std::string_view> months) {
        for (auto m : months) ASSERT_TRUE(spit(month(m), "{}\n"));
    }
    std::vector<std::string> listed() const {
        auto l = list_access_log_files(vault.path());
        EXPECT_TRUE(l) << (l ? "" : l.error().to_string());
        return l ? *l : std::vector<std::string>{};
    }
};

TEST_F(AccessLog, FirstEntryMakesOwnerOnlyFolderAndFileWithOneExactLine) {
    EXPECT_EQ(listed(), std::vector<std::string>{});  // no folder yet
    auto e = entry(at(2026, 3, 9, 8, 7, 6, 120'000'000));
    ASSERT_TRUE(append_access_entry(vault.path(), e, 12));
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(month("2026-03")), 0600u);
    EXPECT_EQ(slurp(month("2026-03")),
              R"({"ts":"2026-03-09T08:07:06.120Z","client_id":"c-1","client_name":"Tool \"one\"","scope":"Secrets",)"
              R"("action":"page.read","method":"GET","target":"/api/pages/work/plan.md","status":501,"duration_ms":3})"
              "\n");
    // Without a client the scope is written as null, never left out.
    e.scope.reset();
    e.client_id.clear();
    e.client_name = "(unauthenticated)";
    ASSERT_TRUE(append_access_entry(vault.path(), e, 12));
    auto lines = lines_of(month("2026-03"));
    ASSERT_EQ(lines.size(), 2u);
    auto j = nlohmann::ordered_json::parse(lines[1]);
    ASSERT_TRUE(j.contains("scope"));
    EXPECT_TRUE(j["scope"].is_null());
    EXPECT_EQ(j["client_name"], "(unauthenticated)");
}

TEST_F(AccessLog, MonthIsTheUtcMonthOfTheTime) {
    ASSERT_TRUE(append_access_entry(vault.path(), entry(at(2026, 1, 31, 23, 59, 59, 999'999'999)), 12));
    ASSERT_TRUE(append_access_entry(vault.path(), entry(at(2026, 2, 1, 0, 0, 0)), 12));
    EXPECT_EQ(lines_of(month("2026-01")).size(), 1u);
    EXPECT_EQ(lines_of(month("2026-02")).size(), 1u);
    EXPECT_EQ(listed(), (std::vector<std::string>{"2026-02", "2026-01"}));
}

TEST_F(AccessLog, NewMonthKeepsTheNewestFilesOfTheRetention) {
    struct Case {
        std::uint32_t retention;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {3, {"2026-07", "2026-06", "2026-04"}},  // gaps between months do not count
        {1, {"2026-07"}},
        {0, {"2026-07"}},  // as 1
        {12, {"2026-07", "2026-06", "2026-04", "2026-02", "2026-01"}},
    };
    for (const auto& c : cases) {
        testing::TempDir v("nuvrel-access-retention");
        for (auto m : {"2026-01", "2026-02", "2026-04", "2026-06"})
            ASSERT_TRUE(spit(access_log_file_path(v.path(), m), "{}\n"));
        ASSERT_TRUE(append_access_entry(v.path(), entry(at(2026, 7)), c.retention));
        EXPECT_EQ(*list_access_log_files(v.path()), c.kept) << c.retention;
    }
}

TEST_F(AccessLog, PrunesOnlyWhenAMonthFileBegins) {
    seed({"2025-11", "2025-12", "2026-01"});
    // The current month's file exists already: a later lowered retention waits for a new month.
    ASSERT_TRUE(append_access_entry(vault.path(), entry(at(2026, 1)), 1));
    EXPECT_EQ(listed(), (std::vector<std::string>{"2026-01", "2025-12", "2025-11"}));
    EXPECT_EQ(lines_of(month("2026-01")).size(), 2u);
}

TEST_F(AccessLog, OtherNamesAreNeitherListedNorDeleted) {
    seed({"2026-01"});
    const std::vector<std::string> others = {"access-2026-1.jsonl", "access-2026-01.json", "notes.txt",
                                             "access-2026-001.jsonl", "xaccess-2026-01.jsonl"};
    for (const auto& n : others) ASSERT_TRUE(spit(dir() / n, "x"));
    EXPECT_EQ(listed(), std::vector<std::string>{"2026-01"});
    ASSERT_TRUE(append_access_entry(vault.path(), entry(at(2026, 5)), 1));
    EXPECT_EQ(listed(), std::vector<std::string>{"2026-05"});
    for (const auto& n : others) EXPECT_TRUE(fs::exists(dir() / n)) << n;
}

TEST_F(AccessLog, FailedPruneStillWritesTheLineAndIsNotRetried) {
    seed({"2026-01"});
    // An old "month file" that cannot be unlinked: a folder with something in it.
    fs::create_directories(month("2025-12") / "held");
    auto r = append_access_entry(vault.path(), entry(at(2026, 2)), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(lines_of(month("2026-02")).size(), 1u);
    EXPECT_EQ(mode_of(month("2026-02")), 0600u);
    // The month file exists now, so the next entry of the month neither prunes nor fails.
    ASSERT_TRUE(append_access_entry(vault.path(), entry(at(2026, 2, 16)), 1));
    EXPECT_EQ(lines_of(month("2026-02")).size(), 2u);
    // Deletions ran newest first up to the one that failed.
    EXPECT_FALSE(fs::exists(month("2026-01")));
    EXPECT_TRUE(fs::exists(month("2025-12")));
}

TEST_F(AccessLog, MonthFileThatIsALinkIsRefused) {
    testing::TempDir elsewhere("nuvrel-access-elsewhere");
    const fs::path victim = elsewhere / "victim";
    ASSERT_TRUE(spit(victim, "keep\n"));
    ASSERT_TRUE(append_access_entry(vault.path(), entry(at(2026, 1)), 12));  // makes the folder
    fs::create_symlink(victim, month("2026-02"));
    EXPECT_FALSE(append_access_entry(vault.path(), entry(at(2026, 2)), 12));
    EXPECT_EQ(slurp(victim), "keep\n");
}

TEST_F(AccessLog, ConcurrentAppendsKeepWholeLines) {
    constexpr int kThreads = 8, kEach = 200;
    // Written at once, and held by each thread with a write of the held lines after each line,
    // as the server does (one thread's write takes the others' lines, or finds them on their way).
    for (const bool held : {false, true}) {
        const std::string m = held ? "2026-05" : "2026-04";
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([this, t, held, &m] {
                auto e = entry(at(2026, held ? 5 : 4));
                // Long lines make a torn write visible.
                e.target = std::string(3000, static_cast<char>('0' + t));
                for (int i = 0; i < kEach; ++i) {
                    std::optional<HeldAccessLines> hold;
                    if (held) hold.emplace();
                    (void)append_access_entry(vault.path(), e, 12);
                    hold.reset();
                    if (held && i % 2 == 0)
                        write_held_access_lines();
                    else if (held)
                        while (!try_write_held_access_lines()) std::this_thread::yield();
                    // Every line this thread held is in the file once its write returns.
                    if (held && i % 50 == 49) {
                        const std::string text = slurp(month(m)), mine = "\"target\":\"" + e.target.substr(0, 8);
                        int n = 0;
                        for (auto at = text.find(mine); at != std::string::npos; at = text.find(mine, at + 1)) ++n;
                        EXPECT_EQ(n, i + 1);
                    }
                }
            });
        for (auto& th : threads) th.join();
        EXPECT_FALSE(access_lines_held());
        auto lines = lines_of(month(m));
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach)) << m;
        for (const auto& l : lines) {
            auto j = nlohmann::ordered_json::parse(l, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << l.substr(0, 80);
            const std::string target = j["target"];
            EXPECT_EQ(std::count(target.begin(), target.end(), target.back()), 3000);
        }
    }
}

TEST_F(AccessLog, HeldLinesWaitForTheirWriteAndGoOutAsWrittenAtOnce) {
    testing::TempDir reference("nuvrel-access-reference");
    std::vector<AccessEntry> entries;
    for (unsigned d = 1; d <= 3; ++d) entries.push_back(entry(at(2026, 3, d)));
    entries.push_back(entry(at(2026, 4, 1)));  // a new month's file while lines are held
    entries.push_back(entry(at(2026, 4, 2)));
    for (const auto& e : entries) ASSERT_TRUE(append_access_entry_reopening(reference.path(), e, 12));
    {
        const HeldAccessLines hold;
        for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(append_access_entry(vault.path(), entries[i], 12));
        EXPECT_TRUE(access_lines_held());
        EXPECT_EQ(slurp(month("2026-03")), "");
        // The held lines of March go out before April's file takes a line.
        ASSERT_TRUE(append_access_entry(vault.path(), entries[3], 12));
        EXPECT_EQ(slurp(month("2026-03")), slurp(access_log_file_path(reference.path(), "2026-03")));
        EXPECT_EQ(slurp(month("2026-04")), "");
    }
    // Out of the hold, a line is written at once; the one held before it stays held.
    ASSERT_TRUE(append_access_entry(vault.path(), entries[4], 12));
    EXPECT_EQ(lines_of(month("2026-04")).size(), 1u);
    EXPECT_TRUE(access_lines_held());
    write_held_access_lines();
    EXPECT_FALSE(access_lines_held());
    EXPECT_TRUE(try_write_held_access_lines());  // nothing held: done at once
    const auto april = lines_of(month("2026-04"));
    const auto want = lines_of(access_log_file_path(reference.path(), "2026-04"));
    ASSERT_EQ(april.size(), 2u);
    EXPECT_EQ(std::set<std::string>(april.begin(), april.end()), std::set<std::string>(want.begin(), want.end()));
}

// Each event loop holds its lines in a queue of its own: a queue's write takes its own lines and
// none of another's, and a queue that goes writes what it still held.
TEST_F(AccessLog, QueuesHoldTheirOwnLines) {
    auto first = entry(at(2026, 6, 1)), second = entry(at(2026, 6, 2));
    second.target = "/api/pages/other.md";
    std::optional<AccessLineQueue> a(std::in_place), b(std::in_place);
    {
        const HeldAccessLines hold(*a);
        ASSERT_TRUE(append_access_entry(vault.path(), first, 12));
    }
    {
        const HeldAccessLines hold(*b);
        ASSERT_TRUE(append_access_entry(vault.path(), second, 12));
    }
    EXPECT_TRUE(access_lines_held(*a));
    EXPECT_TRUE(access_lines_held(*b));
    EXPECT_FALSE(access_lines_held());  // the process's own queue took neither
    EXPECT_EQ(slurp(month("2026-06")), "");
    write_held_access_lines(*b);
    ASSERT_EQ(lines_of(month("2026-06")).size(), 1u);
    EXPECT_NE(lines_of(month("2026-06"))[0].find("other.md"), std::string::npos);
    EXPECT_TRUE(access_lines_held(*a));
    a.reset();
    const auto lines = lines_of(month("2026-06"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("plan.md"), std::string::npos);
}

}  // namespace
}  // namespace nuvrel::api
