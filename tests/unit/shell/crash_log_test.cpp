// Crash-log entries: their exact forms, and a child process that dies of a fatal error or of an
// exception nobody caught, leaving its entry in the home folder's file and on standard error.
#include "shell/crash_log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <regex>
#include <thread>

#include "base/runtime.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace nuvrel;

// Checks crash-log text in two ways. The formatting functions are called with fixed times and
// compared byte for byte. Then forked children set HOME to a temporary folder, install the hook
// and die, and the parent matches their standard error and reads the file they left. HOME is set
// before the hook in each child, and the file is read only after the child is gone.
TEST(CrashLog, EntryForms) {
    struct Case {
        std::uint32_t nanos;
        const char* time;
    };
    // The fraction is as short as groups of three digits allow: no nanoseconds give no fraction,
    // 250'500'000 gives .250500, and a single nanosecond needs all nine digits.
    const Case cases[] = {
        {0, "2025-03-01T09:15:02+00:00"},
        {250'000'000, "2025-03-01T09:15:02.250+00:00"},
        {250'500'000, "2025-03-01T09:15:02.250500+00:00"},
        {1, "2025-03-01T09:15:02.000000001+00:00"},
    };
    // Taken once and passed on, so the line and column in loc are the ones the entry prints.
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
    // An empty message is written as "unknown", so the PANIC line is never left blank.
    auto t0 = base::UtcDateTime::from_unix(0);
    EXPECT_EQ(shell::panic_entry(t0, "", where),
              "[1970-01-01T00:00:00+00:00] PANIC: unknown\nLocation: " + loc + "\n\n");
}

TEST(CrashLog, FaultEntryForms) {
    struct Case {
        std::int64_t secs;
        long nanos;
        int sig;
        std::uintptr_t address;
        const char* want;
    };
    // Addresses print in hexadecimal, so 16 becomes 0x10 and null becomes 0x0. Signal 40 has no
    // name in the output and falls back to its number.
    const Case cases[] = {
        {1740820502, 0, SIGSEGV, 0, "[2025-03-01T09:15:02+00:00] FATAL SIGNAL: SIGSEGV at address 0x0"},
        {1740820502, 250'000'000, SIGBUS, 0x7f00beef,
         "[2025-03-01T09:15:02.250+00:00] FATAL SIGNAL: SIGBUS at address 0x7f00beef"},
        {1740820502, 250'500'000, SIGILL, 16,
         "[2025-03-01T09:15:02.250500+00:00] FATAL SIGNAL: SIGILL at address 0x10"},
        {1740820502, 1, SIGFPE, 1, "[2025-03-01T09:15:02.000000001+00:00] FATAL SIGNAL: SIGFPE at address 0x1"},
        {0, 0, 40, 0, "[1970-01-01T00:00:00+00:00] FATAL SIGNAL: signal 40 at address 0x0"},
        // A leap day and the last second of a century year.
        {951782400, 0, SIGSEGV, 0, "[2000-02-29T00:00:00+00:00] FATAL SIGNAL: SIGSEGV at address 0x0"},
        {4102444799, 0, SIGSEGV, 0, "[2099-12-31T23:59:59+00:00] FATAL SIGNAL: SIGSEGV at address 0x0"},
    };
    for (const auto& c : cases) {
        char out[256];
        const timespec when{static_cast<time_t>(c.secs), c.nanos};
        const std::size_t n =
            shell::fault_entry(out, sizeof out, when, c.sig, reinterpret_cast<const void*>(c.address), "nuvrel", 4242);
        // The text is taken by the returned length, so the test does not depend on a terminating
        // zero.
        EXPECT_EQ(std::string(out, n), std::string(c.want) + " in thread 'nuvrel' (4242)\n\n");
        // The time reads as every other entry's does.
        const auto civil = base::UtcDateTime::from_unix(c.secs);
        // Skips the opening bracket and drops the six characters of "+00:00". That leaves 25 - 6 =
        // 19 characters, date and time to the second, so a fraction in the entry does not disturb
        // the comparison.
        EXPECT_EQ(std::string(out, n).substr(1, civil.to_rfc3339_offset().size() - 6),
                  civil.to_rfc3339_offset().substr(0, civil.to_rfc3339_offset().size() - 6));
    }
    // Cut to the room given, never past it.
    char small[16];
    // The filler shows how far the write went: ten characters of the entry, then six untouched
    // marks, with no zero byte added after the cut.
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(shell::fault_entry(small, 10, timespec{0, 0}, SIGSEGV, nullptr, "nuvrel", 1), 10u);
    EXPECT_EQ(std::string(small, sizeof small), "[1970-01-0######");
}

// Group 1 is the optional fraction and group 2 the message, which must stay on one line to match.
const std::regex kPanic(
    R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00\] PANIC: ([^\n]*)\nLocation: [^\n]+:\d+:\d+\n\n)");

// Returns the messages in file order. Text that belongs to no entry is added as one more element,
// so a comparison with the expected list fails and shows it.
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
    // Each test gets a fresh folder, while the children started within one test share it and add
    // to the same file.
    nuvrel::testing::TempDir home_{"crash-home"};
};

TEST_F(CrashLogDeathTest, FatalErrorOnABackgroundThread) {
    const std::string dir = home_.path().string();
    // The statement runs in the child, so its HOME never reaches this process. The pattern expects
    // two newlines that end the entry and a third before the runtime's own message.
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
    // Both messages must be there, which shows that the second process appended and did not start
    // the file anew.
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
    // An int carries no what() text, so the entry falls back to "unknown".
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
    // The hook must leave the folder as it found it, not replace it with a file.
    EXPECT_TRUE(std::filesystem::is_directory(home_ / ".nuvrel-crash.log"));
}

TEST(CrashLog, StartupFailureAppends) {
    nuvrel::testing::TempDir home("crash-home");
    const char* old = getenv("HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned. This test changes
    // HOME in its own process, so the value is needed again below.
    const std::string saved = old ? old : "";
    setenv("HOME", home.path().c_str(), 1);
    shell::record_startup_failure("cannot open display: ");
    shell::record_startup_failure("again");
    setenv("HOME", saved.c_str(), 1);
    const std::string log = nuvrel::testing::slurp(home / ".nuvrel-crash.log");
    const std::regex entry(
        R"(\[[^\]]+\+00:00\] STARTUP FAILURE: cannot open display: \n\n\[[^\]]+\] STARTUP FAILURE: again\n\n)");
    // regex_match must cover the whole log, so two entries in call order and nothing else pass.
    // The space that ends the first message has to survive too.
    EXPECT_TRUE(std::regex_match(log, entry)) << log;
}

}  // namespace
