#include "inbox/watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using nuvrel::testing::slurp;
using nuvrel::testing::spit;

namespace nuvrel {
namespace {

namespace fs = std::filesystem;
namespace nt = nuvrel::testing;

// The watcher runs on its own thread: a minute by the clock for it, the folder looked at every 10 ms.
constexpr auto kWatchLimit = std::chrono::seconds(60);
constexpr auto kLookEvery = std::chrono::milliseconds(10);

class Watcher : public ::testing::Test {
protected:
    // The watchers stop before the capture ends.
    void TearDown() override { inbox::stop_inbox_watchers(state); }
    std::size_t count_logged(std::string_view part) const { return log_capture.count(part); }
    void start() { inbox::start_inbox_watcher(vault.path(), base::SecretBytes(32, 3), state, {}); }
    std::vector<fs::path> pages() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(vault.path() / "general", ec))
            if (e.path().extension() == ".md") out.push_back(e.path());
        return out;
    }

    nt::LogCapture log_capture;
    nt::TempDir vault{"nuvrel-inbox-w"};
    fs::path box = vault.path() / ".inbox";
    inbox::InboxState state;
};

TEST_F(Watcher, StartCreatesTheInboxAndImportsWhatWaitsBeforeItReturns) {
    start();
    EXPECT_TRUE(fs::is_directory(box));
    EXPECT_TRUE(state.running.load());
    inbox::stop_inbox_watchers(state);
    EXPECT_EQ(count_logged("[inbox] Watcher stopped"), 1u);

    spit(box / "waiting.md", "# Waiting\n");
    start();
    EXPECT_EQ(pages().size(), 1u);
    EXPECT_FALSE(fs::exists(box / "waiting.md"));
    // While one runs, a further start starts no second watcher.
    start();
    inbox::stop_inbox_watchers(state);
    EXPECT_EQ(count_logged("[inbox] Watcher stopped"), 2u);
    EXPECT_EQ(count_logged("[inbox] Watching "), 2u);
}

TEST_F(Watcher, FilesAreTakenOnceTheirWriterClosesThemOrTheyAreMovedIn) {
    start();
    ASSERT_TRUE(nt::wait_until([this] { return count_logged("[inbox] Watching ") == 1; }, kWatchLimit, kLookEvery));

    // Written in three parts through one open file: one page holding all three.
    const fs::path slow = box / "slow.md";
    const int fd = ::open(slow.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    for (const char* part : {"part one\n", "part two\n", "part three\n"}) {
        ASSERT_EQ(::write(fd, part, std::strlen(part)), static_cast<ssize_t>(std::strlen(part)));
        ::fsync(fd);
    }
    ::close(fd);
    // A new page's name is claimed empty before its text goes in: wait for the text.
    EXPECT_TRUE(nt::wait_until(
        [this] {
            const auto p = pages();
            return p.size() == 1 && slurp(p[0]).find("part one\npart two\npart three\n") != std::string::npos;
        },
        kWatchLimit, kLookEvery));
    ASSERT_EQ(pages().size(), 1u);

    // Moved in from outside the inbox.
    spit(vault.path() / "staged.md", "# Staged\n");
    ASSERT_EQ(::rename((vault.path() / "staged.md").c_str(), (box / "moved.md").c_str()), 0);
    ASSERT_TRUE(nt::wait_until([this] { return pages().size() == 2; }, kWatchLimit, kLookEvery));
    EXPECT_TRUE(nt::wait_until([this] { return !fs::exists(box / "moved.md"); }, kWatchLimit, kLookEvery));

    // Files in the quarantine folder are never offered.
    spit(box / "failed" / "old.md", "# Old\n");
    spit(box / "marker.md", "# Marker\n");
    ASSERT_TRUE(nt::wait_until([this] { return pages().size() == 3; }, kWatchLimit, kLookEvery));
    EXPECT_TRUE(fs::exists(box / "failed" / "old.md"));
}

TEST_F(Watcher, AKeyLockAndAQuickNewStartLeaveOneWatcher) {
    start();
    ASSERT_TRUE(nt::wait_until([this] { return count_logged("[inbox] Watching ") == 1; }, kWatchLimit, kLookEvery));
    state.running.store(false);  // the key lock
    start();                     // the next unlock, within the old watcher's turn
    ASSERT_TRUE(nt::wait_until([this] { return count_logged("[inbox] Watching ") == 2; }, kWatchLimit, kLookEvery));
    ASSERT_TRUE(
        nt::wait_until([this] { return count_logged("[inbox] Watcher stopped") == 1; }, kWatchLimit, kLookEvery));
    EXPECT_TRUE(state.running.load());

    spit(box / "one.md", "# One\n");
    // The page's name is claimed before the import ends and logs: wait for the log line.
    ASSERT_TRUE(nt::wait_until([this] { return count_logged("[inbox] Ingested: ") == 1; }, kWatchLimit, kLookEvery));
    EXPECT_EQ(pages().size(), 1u);
    EXPECT_EQ(count_logged("Could not resolve"), 0u);

    inbox::stop_inbox_watchers(state);
    EXPECT_EQ(count_logged("[inbox] Watcher stopped"), 2u);
    EXPECT_FALSE(state.running.load());
}

TEST_F(Watcher, AnInboxThatIsAFileStopsNothingButStartsNothing) {
    spit(box, "a file");
    start();
    EXPECT_FALSE(state.running.load());
    EXPECT_EQ(count_logged("[inbox] Failed to create inbox directory"), 1u);
    EXPECT_EQ(count_logged("[inbox] Watching "), 0u);
}

}  // namespace
}  // namespace nuvrel
