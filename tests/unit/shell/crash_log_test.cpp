// Crash-log entries: their exact forms, and a child process that dies of a fatal error or of an
// exception nobody caught, leaving its entry in the home folder's file and on standard error.
#include "shell/crash_log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <thread>

#include "base/runtime.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace nuvrel;

TEST(CrashLog, EntryForms) {
    struct Case {
        std::uint32_t nanos;
        const char* time;
    };
    const Case cases[] = {
        {0, "2025-03-01T09:15:02+00:00"},
        {250'000'000, "2025-03-01T09:15:02.250+00:00"},
        {250'500'000, "2025-03-01T09:15:02.250500+00:00"},
        {1, "2025-03-01T09:15:02.000000001+00:00"},
    };
    const auto where = std::source_location::current();
    const std::string loc =
        std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
    for (const auto& c : cases) {
        auto when = *base::UtcDateTime::from_civil(2025, 3, 1, 9, 15, 2, c.nanos);
        EXPECT_EQ(shell::panic_entry(when, "index poisoned", where),
                  std::string("[") + c.time + "] PANIC: index poisoned\nLocation: " + loc + "\n\n");
        EXPECT_EQ(shell::startup_failure_entry(when, "cannot open display: :9"),
                  std::string("[") + c.time + "] STARTUP FAILURE: cannot open display: :9\n\n");
    }
    auto t0 = base::UtcDateTime::from_unix(0);
    EXPECT_EQ(shell::panic_entry(t0, "", where),
              "[1970-01-01T00:00:00+00:00] PANIC: unknown\nLocation: " + loc + "\n\n");
}

const std::regex kPanic(
    R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00\] PANIC: ([^\n]*)\nLocation: [^\n]+:\d+:\d+\n\n)");

std::vector<std::string> messages_in(const std::string& log) {
    std::vector<std::string> out;
    for (std::sregex_iterator it(log.begin(), log.end(), kPanic), end; it != end; ++it) out.push_back((*it)[2]);
    // Nothing between or after the entries.
    std::string rest = std::regex_replace(log, kPanic, "");
    if (!rest.empty()) out.push_back("extra text: " + rest);
    return out;
}

class CrashLogDeathTest : public ::testing::Test {
protected:
    // Forked without a new start, so the child writes into this test's folder.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    nuvrel::testing::TempDir home_{"crash-home"};
};

TEST_F(CrashLogDeathTest, FatalErrorOnABackgroundThread) {
    const std::string dir = home_.path().string();
    EXPECT_DEATH(
        {
            setenv("HOME", dir.c_str(), 1);
            shell::install_crash_hook();
            std::thread([] { base::fatal_internal_error("index poisoned"); }).join();
        },
        "PANIC: index poisoned\nLocation: .*crash_log_test.cpp:[0-9]+:[0-9]+\n\n\nfatal internal error: index "
        "poisoned");
    // Two runs that both fail: both entries, the older first.
    EXPECT_DEATH(
        {
            setenv("HOME", dir.c_str(), 1);
            shell::install_crash_hook();
            base::fatal_internal_error("second");
        },
        "PANIC: second");
    EXPECT_EQ(messages_in(nuvrel::testing::slurp(home_ / ".nuvrel-crash.log")),
              (std::vector<std::string>{"index poisoned", "second"}));
}

TEST_F(CrashLogDeathTest, UncaughtExceptionsAreRecorded) {
    const std::string dir = home_.path().string();
    EXPECT_DEATH(
        {
            setenv("HOME", dir.c_str(), 1);
            shell::install_crash_hook();
            std::thread([] { throw std::runtime_error("handler escaped"); }).join();
        },
        "PANIC: handler escaped");
    EXPECT_DEATH(
        {
            setenv("HOME", dir.c_str(), 1);
            shell::install_crash_hook();
            std::thread([] { throw 42; }).join();
        },
        "PANIC: unknown");
    EXPECT_EQ(messages_in(nuvrel::testing::slurp(home_ / ".nuvrel-crash.log")),
              (std::vector<std::string>{"handler escaped", "unknown"}));
}

TEST_F(CrashLogDeathTest, UnwritableFileStillReportsOnStandardError) {
    nuvrel::testing::spit(home_ / ".nuvrel-crash.log", "");
    std::filesystem::permissions(home_ / ".nuvrel-crash.log", std::filesystem::perms::owner_read);
    const std::string dir = home_.path().string();
    // Root writes through a read-only mode; a folder in the file's place cannot be opened by anyone.
    std::filesystem::remove(home_ / ".nuvrel-crash.log");
    std::filesystem::create_directory(home_ / ".nuvrel-crash.log");
    EXPECT_DEATH(
        {
            setenv("HOME", dir.c_str(), 1);
            shell::install_crash_hook();
            base::fatal_internal_error("no file");
        },
        "PANIC: no file");
    EXPECT_TRUE(std::filesystem::is_directory(home_ / ".nuvrel-crash.log"));
}

TEST(CrashLog, StartupFailureAppends) {
    nuvrel::testing::TempDir home("crash-home");
    const char* old = getenv("HOME");
    const std::string saved = old ? old : "";
    setenv("HOME", home.path().c_str(), 1);
    shell::record_startup_failure("cannot open display: ");
    shell::record_startup_failure("again");
    setenv("HOME", saved.c_str(), 1);
    const std::string log = nuvrel::testing::slurp(home / ".nuvrel-crash.log");
    const std::regex entry(
        R"(\[[^\]]+\+00:00\] STARTUP FAILURE: cannot open display: \n\n\[[^\]]+\] STARTUP FAILURE: again\n\n)");
    EXPECT_TRUE(std::regex_match(log, entry)) << log;
}

}  // namespace
