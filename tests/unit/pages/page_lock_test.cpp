// The per-page lock: one lock for every spelling of a page, none shared between pages, taken
// again by its holder, gone from the registry once released; and page writes made under it
// from many threads at once all kept.
#include "pages/page_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pages/page_ops.hpp"
#include "pages/vault_files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using namespace nuvrel::pages;
namespace fs = std::filesystem;
using nuvrel::testing::TempDir;
using nuvrel::testing::thread_waits_on_lock;
using nuvrel::testing::wait_until;

std::string fmt_line(int thread, int round) {
    return "line " + std::to_string(thread) + "-" + std::to_string(round) + "\n";
}

class PageLocks : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "general");
        auto page = create_new_page(dir_.path(), "Page", "general", "first\n", false);
        ASSERT_TRUE(page) << page.error().to_string();
        path_ = page->path;
        file_ = dir_ / path_;
        fs::create_directory_symlink(dir_ / "general", dir_ / "linked");
    }

    // True when a second thread taking `other` waits while this thread holds `held`; the
    // second thread always gets it once `held` is released.
    static bool waits_for(const fs::path& held, const fs::path& other) {
        PageLock hold = lock_page_file(held);
        std::atomic<pid_t> tid{0};
        std::atomic<bool> got{false};
        std::thread second([&] {
            tid = ::gettid();
            PageLock mine = lock_page_file(other);
            got = true;
        });
        EXPECT_TRUE(wait_until([&] { return got || (tid && thread_waits_on_lock(tid)); }));
        const bool waited = !got;
        hold.release();
        EXPECT_TRUE(wait_until([&] { return got.load(); }));
        second.join();
        return waited;
    }

    TempDir dir_{"nuvrel-pagelock"};
    std::string path_;
    fs::path file_;
};

TEST_F(PageLocks, EverySpellingOfOnePageSharesItsLock) {
    const fs::path name = file_.filename();
    const std::vector<fs::path> spellings = {
        file_,
        dir_ / "general" / ".." / "general" / name,
        dir_ / "linked" / name,
        fs::relative(file_),
    };
    for (const auto& other : spellings) EXPECT_TRUE(waits_for(file_, other)) << other;
    EXPECT_EQ(page_lock_key(dir_ / "linked" / name), page_lock_key(file_));
    // A page not written yet is keyed by its folder's real place.
    EXPECT_EQ(page_lock_key(dir_ / "linked" / "new.md"), page_lock_key(dir_ / "general" / "new.md"));
    EXPECT_TRUE(waits_for(dir_ / "general" / "new.md", dir_ / "linked" / "new.md"));
}

TEST_F(PageLocks, DifferentPagesAreNeverHeldUpByEachOther) {
    EXPECT_FALSE(waits_for(file_, dir_ / "general" / "other.md"));
    EXPECT_FALSE(waits_for(file_, dir_ / "elsewhere" / file_.filename()));
}

TEST_F(PageLocks, TheHolderTakesItAgainAndThePagePathRulesName) {
    PageLock outer = lock_page(dir_.path(), path_);
    PageLock inner = lock_page_file(file_);  // would never return if it waited on itself
    inner.release();
    // Still held by the outer step after the inner one let go.
    std::atomic<bool> got{false};
    std::atomic<pid_t> tid{0};
    std::thread other([&] {
        tid = ::gettid();
        PageLock mine = lock_page_file(file_);
        got = true;
    });
    EXPECT_TRUE(wait_until([&] { return got || (tid && thread_waits_on_lock(tid)); }));
    EXPECT_FALSE(got.load());
    outer.release();
    other.join();
    EXPECT_TRUE(got.load());
    // A path the page rules refuse locks nothing.
    const std::size_t before = live_page_locks();
    PageLock none = lock_page(dir_.path(), "../outside.md");
    EXPECT_EQ(live_page_locks(), before);
}

TEST_F(PageLocks, ReleasedEntriesLeaveTheRegistry) {
    const std::size_t before = live_page_locks();
    {
        std::vector<PageLock> held;
        for (int i = 0; i < 50; ++i)
            held.push_back(lock_page_file(dir_ / "general" / ("p" + std::to_string(i) + ".md")));
        EXPECT_EQ(live_page_locks(), before + 50);
    }
    EXPECT_EQ(live_page_locks(), before);
    // A moved-from hold releases nothing twice, a moved-to one releases what it had first.
    PageLock a = lock_page_file(file_);
    PageLock b = std::move(a);
    b = lock_page_file(dir_ / "general" / "other.md");
    EXPECT_EQ(live_page_locks(), before + 1);
    b.release();
    EXPECT_EQ(live_page_locks(), before);
}

TEST_F(PageLocks, PairsTakenInEitherOrderNeverDeadlock) {
    const fs::path a = file_, b = dir_ / "general" / "other.md";
    std::atomic<int> rounds{0};
    auto worker = [&](const fs::path& x, const fs::path& y) {
        for (int i = 0; i < 500; ++i) {
            PageLock both = lock_page_files(x, y);
            ++rounds;
        }
    };
    std::thread one(worker, a, b), two(worker, b, a);
    EXPECT_TRUE(wait_until([&] { return rounds.load() == 1000; }, std::chrono::seconds{120}));
    one.join();
    two.join();
    // The same file twice is one lock, taken once and let go whole.
    PageLock same = lock_page_files(a, dir_ / "linked" / a.filename());
    same.release();
    EXPECT_TRUE(waits_for(a, a));
}

// The route's steps (read, change, write) under the lock, from many threads: no line lost.
TEST_F(PageLocks, ParallelReadChangeWritesOfOnePageKeepEveryChange) {
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                PageLock lock = lock_page(dir_.path(), path_);
                auto page = load_page(dir_.path(), path_);
                if (!page || !store_page_file(dir_.path(), path_, page->content + fmt_line(t, i))) ++failures;
            }
        });
    // Title changes in between must neither be lost nor lose a line.
    std::thread titles([&] {
        for (int i = 0; i < kEach; ++i)
            if (!set_page_title(dir_.path(), path_, "Title " + std::to_string(i))) ++failures;
    });
    for (auto& t : threads) t.join();
    titles.join();
    EXPECT_EQ(failures.load(), 0);
    auto page = load_page(dir_.path(), path_);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->meta.title, "Title " + std::to_string(kEach - 1));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            EXPECT_NE(page->content.find(fmt_line(t, i)), std::string::npos) << t << " " << i;
}

}  // namespace
