// The inbox's folder watch: a file is reported once it is closed after writing, and a stop from
// another thread ends a long wait at once instead of at its timeout (each host's exit waited
// out a second for it).
#include "platform/dir_watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::platform {
namespace {

using namespace std::chrono_literals;

TEST(DirWatcher, ReportsAClosedFileAndEndsAWaitWhenInterrupted) {
    testing::TempDir dir;
    auto w = DirWatcher::create();
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->watch(dir.path()).has_value());

    testing::spit(dir.path() / "note.md", "x");
    auto got = w->wait(10s);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].name, "note.md");

    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        w->interrupt();
    });
    got = w->wait(120s);
    stopper.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    // Every later wait returns at once as well, events or not.
    testing::spit(dir.path() / "late.md", "y");
    got = w->wait(120s);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace nuvrel::platform
