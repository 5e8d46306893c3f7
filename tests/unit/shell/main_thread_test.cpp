// The main thread's stack overflow is still reported by name, its span now found only when the
// fault comes; with the fault log armed behind a handler of the web engine's kind, the engine
// keeps the faults it takes and the others leave a crash-log entry.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <regex>

#include "shell/desktop.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

volatile int g_main_thread_test_stop = 0;

[[gnu::noinline]] int dive(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (g_main_thread_test_stop) return pad[0];
    return dive(depth + 1) + pad[0];
}

TEST(MainThreadDeathTest, StackOverflowIsReported) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
    GTEST_SKIP() << "the sanitizers' own fault handling takes the overflow";
#endif
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            nuvrel::shell::prepare_main_thread();
            dive(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "has overflowed its stack");
}

// Like the web engine's handler: takes the faults it is told to, and declines the others by
// putting back the action it found, so that the fault comes again there.
struct sigaction g_engine_before;
volatile sig_atomic_t g_engine_takes = 0;
volatile sig_atomic_t g_engine_took = 0;

void fake_engine(int sig, siginfo_t*, void*) {
    if (g_engine_takes) {
        g_engine_took = g_engine_took + 1;
        return;
    }
    sigaction(sig, &g_engine_before, nullptr);
}

void install_fake_engine() {
    struct sigaction sa {};
    sa.sa_sigaction = fake_engine;
    sa.sa_flags = SA_SIGINFO;  // no stack of its own, as the engine's
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_engine_before);
}

[[gnu::noinline]] void fault_here() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

class FaultLogDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    std::string log() { return nuvrel::testing::slurp(home_ / ".nuvrel-crash.log"); }
    // In the child: the log under the test's home, the main thread's handler, the engine's
    // stand-in when asked for, then the fault log in front.
    static void arm(const std::string& home, bool with_engine) {
        setenv("HOME", home.c_str(), 1);
        nuvrel::shell::prepare_main_thread();
        if (with_engine) install_fake_engine();
        nuvrel::shell::arm_fault_log();
    }
    nuvrel::testing::TempDir home_{"fault-home"};
};

const char* const kEntry =
    R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00\] FATAL SIGNAL: SIGSEGV at address 0x0 in thread '[^']*' \(\d+\)\n\n)";

TEST_F(FaultLogDeathTest, TheEngineKeepsTheFaultsItTakes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
    GTEST_SKIP() << "the sanitizers' own fault handling takes the faults";
#endif
    const std::string dir = home_.path().string();
    EXPECT_EXIT(
        {
            arm(dir, true);
            g_engine_takes = 1;
            for (int i = 0; i < 3; ++i) raise(SIGSEGV);
            std::_Exit(g_engine_took == 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(std::filesystem::exists(home_ / ".nuvrel-crash.log"));
}

TEST_F(FaultLogDeathTest, ADeclinedFaultLeavesAnEntryAndKills) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
    GTEST_SKIP() << "the sanitizers' own fault handling takes the faults";
#endif
    const std::string dir = home_.path().string();
    EXPECT_EXIT(
        {
            arm(dir, true);
            fault_here();
        },
        ::testing::KilledBySignal(SIGSEGV), "FATAL SIGNAL: SIGSEGV at address 0x0 in thread");
    EXPECT_TRUE(std::regex_match(log(), std::regex(kEntry))) << log();
}

// A breakpoint trap, as the engine's and GLib's fatal checks end: the code after it never runs.
TEST_F(FaultLogDeathTest, ATrapLeavesAnEntryAndKills) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__) || !defined(__x86_64__)
    GTEST_SKIP() << "the sanitizers' own fault handling takes the faults; int3 is x86's";
#endif
    const std::string dir = home_.path().string();
    EXPECT_EXIT(
        {
            arm(dir, false);
            asm volatile("int3");
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTRAP), "FATAL SIGNAL: SIGTRAP at address 0x");
    EXPECT_NE(log().find("FATAL SIGNAL: SIGTRAP"), std::string::npos) << log();
}

TEST_F(FaultLogDeathTest, StackOverflowBehindTheEngineIsReportedAndLogged) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
    GTEST_SKIP() << "the sanitizers' own fault handling takes the overflow";
#endif
    const std::string dir = home_.path().string();
    EXPECT_EXIT(
        {
            arm(dir, true);
            dive(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "has overflowed its stack(.|\n)*FATAL SIGNAL: SIGSEGV");
    EXPECT_NE(log().find("FATAL SIGNAL: SIGSEGV at address 0x"), std::string::npos) << log();
}

}  // namespace
