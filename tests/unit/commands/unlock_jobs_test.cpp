// The housekeeping every unlock starts: the trash purge's boundaries and failures, the memory
// sweep's flag and hour, and the order in which the jobs start.
#include "commands/unlock_jobs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "pages/internal_records.hpp"
#include "pages/trash.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"
#include "unit/utilities/vault_pages.hpp"
#include "vault/vault_config.hpp"

namespace fs = std::filesystem;
using namespace nuvrel;
namespace nt = nuvrel::testing;
using namespace std::chrono_literals;

namespace {

using nt::LogCapture;

std::string trash_page(const fs::path& vault, std::string_view id, nt::TestClock& clock, std::uint32_t days) {
    const std::string rel = fmt::format("general/{}.md", id);
    nt::spit(vault / rel, fmt::format("---\nid: {}\ntitle: {}\ncreated_at: 2025-01-01T00:00:00Z\nupdated_at: "
                                      "2025-01-01T00:00:00Z\nfolder: general\n---\nbody\n",
                                      id, id));
    auto e = pages::move_page_to_trash(vault, rel, days, clock);
    EXPECT_TRUE(e) << (e ? "" : e.error().to_string());
    return e ? e->id : std::string();
}

std::size_t entries(const fs::path& vault) {
    return pages::list_trash_entries(vault, 7)->size();
}

TEST(TrashPurge, PurgesFromTheRetentionOnAndNamesIt) {
    nt::TempDir vault("nuvrel-purge");
    nt::TestClock clock;
    const std::string first = trash_page(vault.path(), "first", clock, 3);
    clock.advance(1ns);
    const std::string later = trash_page(vault.path(), "later", clock, 3);
    clock.advance(-1ns);

    LogCapture log;
    clock.advance(std::chrono::hours(24 * 7) - 1ns);  // a moment before the first entry is due
    commands::run_trash_purge(vault.path(), 3, clock);
    EXPECT_EQ(entries(vault.path()), 2u);
    EXPECT_EQ(log.count("purged"), 0u);

    clock.advance(1ns);  // exactly its purge time; the later one is a nanosecond away
    commands::run_trash_purge(vault.path(), 3, clock);
    auto left = pages::list_trash_entries(vault.path(), 7);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].id, later);
    EXPECT_EQ(log.count("Trash: 1 page(s) older than 3 days purged"), 1u);
}

TEST(TrashPurge, AFailingPurgeEndsTheRunWithoutASummary) {
    nt::TempDir vault("nuvrel-purge");
    nt::TestClock clock;
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(trash_page(vault.path(), fmt::format("p{}", i), clock, 7));
        clock.advance(1s);
    }
    // Listed newest first: the second to go is p3. A folder where its page file was cannot be unlinked.
    const fs::path md = pages::trash_dir(vault.path()) / (ids[3] + ".md");
    fs::remove(md);
    fs::create_directories(md / "x");
    LogCapture log;
    clock.advance(std::chrono::hours(24 * 30));
    commands::run_trash_purge(vault.path(), 7, clock);
    EXPECT_FALSE(fs::exists(pages::trash_dir(vault.path()) / (ids[4] + ".json")));
    for (int i : {0, 1, 2, 3}) EXPECT_TRUE(fs::exists(pages::trash_dir(vault.path()) / (ids[i] + ".json"))) << i;
    EXPECT_EQ(log.count("Trash purge failed: "), 1u);
    EXPECT_EQ(log.count("purged"), 0u);
}

TEST(MemorySweep, RunsUnderTheAutoLockFlagAndWaitsAFullHour) {
    nt::TempDir vault("nuvrel-sweep");
    auto running = std::make_shared<std::atomic<bool>>(false);
    int waits = 0;
    vault::WatcherEnv env;
    env.sleep = [&](std::chrono::seconds s) {
        EXPECT_EQ(s, 30s);
        ++waits;
    };
    LogCapture log;
    // Flag down (auto-lock off at this unlock): ends at once.
    commands::run_memory_ttl_cleanup(vault.path(), running, env);
    EXPECT_EQ(waits, 0);

    // Locked 40 minutes in: no sweep has come.
    running->store(true);
    env.sleep = [&](std::chrono::seconds) {
        if (++waits == 80) running->store(false);
    };
    commands::run_memory_ttl_cleanup(vault.path(), running, env);
    EXPECT_EQ(waits, 80);
    EXPECT_EQ(log.count("Agent memory TTL cleanup"), 0u);

    // Two full hours with one expired memory: the first sweep deletes it, the second finds nothing.
    nt::TestClock clock;
    env.clock = &clock;
    const fs::path mem = vault.path() / "ai" / "memory" / "ns";
    fs::create_directories(mem);
    std::ofstream(mem / "old.md") << "---\nid: a\ntitle: Old\ncreated_at: 2000-01-01T00:00:00Z\n"
                                     "updated_at: 2000-01-01T00:00:00Z\nfolder: ai/memory/ns\nttl_hours: 1\n---\nx\n";
    waits = 0;
    running->store(true);
    env.sleep = [&](std::chrono::seconds) {
        if (++waits == 2 * commands::kMemorySweepWaits + 5) running->store(false);
    };
    commands::run_memory_ttl_cleanup(vault.path(), running, env);
    EXPECT_FALSE(fs::exists(mem / "old.md"));
    EXPECT_EQ(log.count("Agent memory TTL cleanup: deleted 1 expired memories"), 1u);
}

// The jobs are held rather than started, to be run one by one.
class UnlockJobs : public ::testing::Test {
protected:
    UnlockJobs() {
        env.clock = &clock;
        env.spawn = [this](std::function<void()> f) { jobs.push_back(std::move(f)); };
    }
    void start_jobs(const vault::VaultConfig& cfg) {
        vault::start_unlock_jobs(commands::unlock_jobs(), vault::UnlockJobContext{state, vault.path(), cfg, env});
    }
    nt::TempDir vault{"nuvrel-jobs"};
    nt::TestClock clock;
    vault::VaultState state{clock};
    std::vector<std::function<void()>> jobs;
    vault::WatcherEnv env;
};

TEST_F(UnlockJobs, StartInOrderAndTheReminderOnlyWithAKey) {
    start_jobs(vault::VaultConfig{});
    EXPECT_EQ(jobs.size(), 2u);  // no key: sweep and purge

    jobs.clear();
    ASSERT_TRUE(state.set_master_key(base::SecretBytes(32, 1)));
    start_jobs(vault::VaultConfig{});
    ASSERT_EQ(jobs.size(), 3u);
    LogCapture log;
    EXPECT_TRUE(state.memory_sweep_running->load());  // up from unlock, whatever auto-lock is
    state.memory_sweep_running->store(false);         // as locking does
    jobs[0]();                                        // so the sweep ends at once
    jobs[1]();
    EXPECT_EQ(log.count("Rotation reminder check failed"), 0u);
    EXPECT_FALSE(fs::exists(pages::internal_dir(vault.path()) / "security-alerts.json"));  // nothing due
    const std::string id = trash_page(vault.path(), "gone", clock, 7);
    clock.advance(std::chrono::hours(24 * 31));
    jobs[2]();
    EXPECT_FALSE(fs::exists(pages::trash_dir(vault.path()) / (id + ".json")));
    EXPECT_EQ(log.count("Trash: 1 page(s) older than 30 days purged"), 1u);
}

// The jobs run after the unlock has answered, beside whatever command came next; a settings file
// that command broke must stay broken (read_config would restore it from its backup).
TEST_F(UnlockJobs, RunWithTheSettingsTheUnlockReadAndLeaveTheFileAlone) {
    fs::create_directories(vault.path() / ".securenotes");
    vault::VaultConfig cfg;
    cfg.trash_retention_days = 3;
    ASSERT_TRUE(vault::write_config(vault.path(), cfg));
    ASSERT_TRUE(vault::write_config(vault.path(), cfg));
    ASSERT_TRUE(fs::exists(vault::config_backup_path(vault.path())));
    const std::string id = trash_page(vault.path(), "gone", clock, 3);

    ASSERT_TRUE(state.set_master_key(base::SecretBytes(nt::test_key())));
    start_jobs(cfg);
    ASSERT_EQ(jobs.size(), 3u);
    nt::spit(vault::config_path(vault.path()), "[1]\n");
    LogCapture log;
    state.memory_sweep_running->store(false);
    clock.advance(std::chrono::hours(24 * 8));  // past the shortest retention the purge keeps
    for (auto& job : jobs) job();
    EXPECT_EQ(nt::slurp(vault::config_path(vault.path())), "[1]\n");
    EXPECT_FALSE(fs::exists(pages::trash_dir(vault.path()) / (id + ".json")));
    EXPECT_EQ(log.count("Trash: 1 page(s) older than 3 days purged"), 1u);
}

}  // namespace

namespace {

TEST(RotationReminders, RaiseOnceThenLogAFailureOfTheStore) {
    nt::TempDir vault("nuvrel-remind");
    nt::TestClock clock;
    const auto key = nt::test_key();
    nt::write_page(vault.path(),
                   nt::PageSpec{"general/old.md", "Old", ":::secret[Mail]\npassword: v1\n:::",
                                base::UtcDateTime::from_unix(1'800'000'000 - 181 * 86'400)},
                   key);
    LogCapture log;
    commands::run_rotation_reminders(vault.path(), key, 180, clock);
    commands::run_rotation_reminders(vault.path(), key, 180, clock);
    EXPECT_EQ(log.count("Rotation reminders: 1 raised, 0 resolved"), 1u);  // the second run finds it raised

    fs::remove_all(pages::internal_dir(vault.path()));
    nt::spit(pages::internal_dir(vault.path()), "not a folder");
    commands::run_rotation_reminders(vault.path(), key, 180, clock);
    EXPECT_EQ(log.count("Rotation reminder check failed: "), 1u);
}

}  // namespace
