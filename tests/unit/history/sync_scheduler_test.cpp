// The git scheduler's slot: configuring checks the backend and starts nothing; the key lock
// syncs once through a held engine and leaves the slot empty.
#include "history/sync_scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace nuvrel::history;

// Records the calls made on it and can be told to fail. The tests keep their own shared_ptr to it,
// so the count and the last configuration stay readable after the slot has let its engine go.
struct CountingEngine final : SyncSchedulerEngine {
    std::atomic<int> syncs{0};
    std::string last;
    bool fail = false;
    std::string status() override { return "idle"; }
    std::expected<void, SyncError> sync(const std::string& configuration) override {
        ++syncs;
        last = configuration;
        if (fail) return std::unexpected(SyncError{"remote unreachable"});
        return {};
    }
};

// A scheduler thread that runs until the slot's stop flag is raised.
void start_thread(SyncState& s) {
    // The thread captures copies of the two pointers and never touches the SyncState, so the
    // slot's other members can be changed while the loop still runs.
    auto lock = s.slot.stop_lock;
    auto stop = s.slot.stop;
    s.slot.thread.emplace([lock, stop] {
        for (;;) {
            {
                // The flag is read under the lock, and the guard's scope ends before the sleep, so
                // whoever raises the flag does not wait out the sleep to get the lock.
                std::lock_guard g(*lock);
                if (*stop) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

TEST(SyncScheduler, BackendNames) {
    struct Case {
        const char* backend;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"hosted", nullptr},
        {"gdrive", nullptr},
        {"disabled", nullptr},
        {"local_git", nullptr},
        {"ftp", "sync backend not supported: ftp"},
        {"", "sync backend not supported: "},
        {"Hosted", "sync backend not supported: Hosted"},
    };
    for (const auto& c : cases) {
        // Each case starts with a full slot and a running thread, so an empty slot afterwards is
        // the work of the call and not the state it began in.
        SyncState s;
        auto engine = std::make_shared<CountingEngine>();
        s.slot.engine = engine;
        s.slot.configuration = "cfg";
        start_thread(s);
        auto r = configure_sync_scheduler(s, c.backend);
        if (c.error) {
            ASSERT_FALSE(r) << c.backend;
            EXPECT_EQ(r.error().to_string(), c.error);
        } else {
            EXPECT_TRUE(r) << c.backend;
        }
        // Whatever the name, the slot was stopped and nothing was started.
        EXPECT_FALSE(s.slot.thread) << c.backend;
        EXPECT_FALSE(s.slot.engine) << c.backend;
        EXPECT_FALSE(s.slot.configuration) << c.backend;
        // Engine and configuration were both there, so a sync was possible; zero shows that
        // configuring drops them without the flush that the key lock makes.
        EXPECT_EQ(engine->syncs, 0) << c.backend;
    }
}

TEST(SyncScheduler, KeyLockFlushSyncsOnceThenEmptiesTheSlot) {
    // A failed sync is not tried again and does not keep the slot filled: the count is 1 and the
    // slot empty in both rounds.
    for (bool fail : {false, true}) {
        SyncState s;
        auto engine = std::make_shared<CountingEngine>();
        engine->fail = fail;
        s.slot.engine = engine;
        s.slot.configuration = "remote=x";
        start_thread(s);
        flush_and_stop_sync_scheduler(s);
        EXPECT_EQ(engine->syncs, 1);
        EXPECT_EQ(engine->last, "remote=x");
        EXPECT_FALSE(s.slot.thread);
        EXPECT_FALSE(s.slot.engine);
        // A second key lock finds nothing to flush or stop.
        flush_and_stop_sync_scheduler(s);
        EXPECT_EQ(engine->syncs, 1);
    }
}

// The flush needs both an engine and a configuration to sync, but the engine is dropped even when
// only that is set. No thread runs here, so the stop must also cope with an empty thread.
TEST(SyncScheduler, EngineWithoutConfigurationIsNotAskedToSync) {
    SyncState s;
    auto engine = std::make_shared<CountingEngine>();
    s.slot.engine = engine;
    flush_and_stop_sync_scheduler(s);
    EXPECT_EQ(engine->syncs, 0);
    EXPECT_FALSE(s.slot.engine);
}

TEST(SyncScheduler, ConflictResolutionNames) {
    EXPECT_EQ(conflict_resolution_from_name("keep_local"), ConflictResolution::KeepLocal);
    EXPECT_EQ(conflict_resolution_from_name("keep_remote"), ConflictResolution::KeepRemote);
    EXPECT_EQ(conflict_resolution_from_name("keep_both"), ConflictResolution::KeepBoth);
    // Names are matched by exact case, and an unknown one gives an empty result instead of a
    // default.
    EXPECT_FALSE(conflict_resolution_from_name("Keep_local"));
    EXPECT_FALSE(conflict_resolution_from_name("merge"));
}

}  // namespace
