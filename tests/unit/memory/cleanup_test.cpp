// The lifetime sweep over a temporary vault: own lifetimes, kind retention, the cap, links, and
// the read counts that go with a deleted page.
#include "memory/cleanup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "memory/reads.hpp"
#include "memory/store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace nuvrel::memory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the expiry sweep on a temporary vault under a hand-driven clock, so a page's age is just
// the sum of the advances since it was written. The fixture writes pages that differ in lifetime
// and kind; the tests then move time, sweep and compare the returned count with what is left on
// disk. Steps build on each other: each sweep sees the pages the earlier ones left, so changing
// one advance shifts the ages behind the later counts.
class MemoryCleanup : public ::testing::Test {
protected:
    testing::TempDir dir{"memory-cleanup"};
    testing::TestClock clock;
    std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32, 7);

    Page write(std::string title, std::optional<std::uint64_t> ttl, std::optional<MemoryKind> kind = std::nullopt) {
        MemoryWrite w;
        w.title = std::move(title);
        w.content = "body";
        w.ttl_hours = ttl;
        w.kind = kind;
        auto p = write_memory_page(dir.path(), "ns", w, key, std::nullopt, clock);
        EXPECT_TRUE(p);
        return *p;
    }
    bool exists(const Page& p) const { return fs::exists(dir.path() / p.path); }
};

TEST_F(MemoryCleanup, LifetimesRetentionAndTheCap) {
    Page old1 = write("two hours", 1);
    Page forever = write("ttl 0 episodic", 0, MemoryKind::Episodic);
    Page semantic = write("semantic", std::nullopt, MemoryKind::Semantic);
    Page huge = write("huge", 1'000'000);
    clock.advance(90min);
    Page fresh = write("thirty minutes", 1);
    clock.advance(30min);
    // Both pages get a read count before the sweep, so the checks below can tell dropping one
    // page's entry from clearing them all.
    ASSERT_TRUE(record_memory_read(dir.path(), old1.meta.id, clock));
    ASSERT_TRUE(record_memory_read(dir.path(), fresh.meta.id, clock));

    // At 120 minutes the first page is an hour past its lifetime, while the one written at minute
    // 90 has 30 minutes left.
    EXPECT_EQ(cleanup_expired_memories(dir.path(), {}, nullptr, clock), 1u);
    EXPECT_FALSE(exists(old1));
    EXPECT_TRUE(exists(fresh) && exists(forever) && exists(semantic) && exists(huge));
    const auto reads = load_memory_reads(dir.path());
    EXPECT_FALSE(reads.contains(old1.meta.id));
    EXPECT_TRUE(reads.contains(fresh.meta.id));
    // An expired page is deleted outright, with no copy left in the trash.
    EXPECT_FALSE(fs::exists(dir.path() / ".securenotes" / "trash" / (old1.meta.id + ".md")));

    // Exactly at the expiry time a page stays; a moment later it goes.
    clock.advance(30min);
    EXPECT_EQ(cleanup_expired_memories(dir.path(), {}, nullptr, clock), 0u);
    clock.advance(1ns);
    EXPECT_EQ(cleanup_expired_memories(dir.path(), {}, nullptr, clock), 1u);

    clock.advance(8 * 24h);
    // The semantic page has no lifetime of its own, so the retention of 7 days applies and 8 days
    // is too old. The episodic page's explicit 0 means no expiry.
    EXPECT_EQ(cleanup_expired_memories(dir.path(), {0, 7, 0}, nullptr, clock), 1u);
    EXPECT_FALSE(exists(semantic));
    EXPECT_TRUE(exists(forever));

    clock.advance(87600h);
    // 1,000,000 hours is about 114 years, yet 87600 more hours (3650 days) are enough.
    EXPECT_EQ(cleanup_expired_memories(dir.path(), {}, nullptr, clock), 1u);  // the capped one
    EXPECT_FALSE(exists(huge));
    EXPECT_TRUE(exists(forever));
}

TEST_F(MemoryCleanup, ALinkNamedLikeAPageStays) {
    Page p = write("target", 1);
    const fs::path link = dir.path() / "ai" / "memory" / "ns" / "link.md";
    fs::create_symlink(dir.path() / p.path, link);
    clock.advance(2h);
    EXPECT_EQ(cleanup_expired_memories(dir.path(), {}, nullptr, clock), 1u);
    // The target is gone and the link dangles, so only a check that doesn't follow links can see
    // it.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
}

}  // namespace
}  // namespace nuvrel::memory
