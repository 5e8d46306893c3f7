// The main thread's stack overflow is still reported by name, its span now found only when the
// fault comes.
#include <gtest/gtest.h>
#include <signal.h>

#include "shell/desktop.hpp"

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

}  // namespace
