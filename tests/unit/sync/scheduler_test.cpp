// The git scheduler's slot: configuring checks the backend and starts nothing; the key lock
// pushes once through a held backend and leaves the slot empty; the commands answer as for an
// unconfigured scheduler, or pass a held backend's answers on.
#include "sync/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace {

using namespace nuvrel::sync;

struct CountingBackend final : SchedulerBackend {
    std::atomic<int> pushes{0}, pulls{0}, resolves{0};
    std::string last;
    std::string order;
    bool fail_pull = false;
    bool fail_push = false;
    std::expected<SchedulerSyncResult, SyncError> push(const std::string& target) override {
        // The call is recorded before the failure switch is looked at, so a failed push still
        // counts.
        ++pushes;
        last = target;
        order += "push ";
        if (fail_push) return std::unexpected(SyncError::other("remote unreachable"));
        // Three files and one conflict here, against one file and none from pull(), let a test
        // tell whose result came back.
        return SchedulerSyncResult{true, 3, {{"a.md", "mine", "theirs"}}};
    }
    std::expected<SchedulerSyncResult, SyncError> pull(const std::string& target) override {
        ++pulls;
        last = target;
        order += "pull ";
        if (fail_pull) return std::unexpected(SyncError::auth("token refused"));
        return SchedulerSyncResult{true, 1, {}};
    }
    SchedulerStatus status() override {
        // 1'700'000'000 seconds after the epoch is 2023-11-14T22:13:20Z, the time
        // HeldBackendAnswers expects in the JSON.
        return SchedulerStatus{"local_git", SchedulerState::Pulling,
                               nuvrel::base::UtcDateTime::from_unix(1'700'000'000), std::string("late"), 2};
    }
    std::expected<void, SyncError> resolve(const std::string& target, const std::string& path,
                                           ConflictResolution) override {
        ++resolves;
        // Joins both arguments so one comparison checks them: "folder" and "b.md" give
        // "folder:b.md".
        last = target + ":" + path;
        return {};
    }
};

// A scheduler thread that runs until the slot's stop flag is raised.
void start_thread(SyncState& s) {
    auto g = s.slot.lock();
    // The thread gets its own copies of these two handles and never locks the slot, so it can see
    // the flag and end even while another thread holds the slot and waits for it.
    auto lock = (*g)->stop_lock;
    auto stop = (*g)->stop;
    (*g)->thread.emplace([lock, stop] {
        for (;;) {
            {
                // The inner scope frees the lock before the sleep, so whoever raises the flag
                // isn't held up for the whole pause.
                std::lock_guard l(*lock);
                if (*stop) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

// Fills the slot directly, because configure_sync_scheduler leaves it without a backend for every
// name tested here. The returned pointer shares ownership, so the counts can still be read after
// the slot has dropped its backend.
std::shared_ptr<CountingBackend> attach(SyncState& s, const char* target = "cfg") {
    auto backend = std::make_shared<CountingBackend>();
    auto g = s.slot.lock();
    (*g)->backend = backend;
    (*g)->target = target;
    return backend;
}

// Names must match exactly: "Hosted" and the empty string are refused, and the refused name is
// repeated in the error text.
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
        SyncState s;
        // Each case begins with a backend, a target and a running thread in the slot, so the empty
        // slot checked below is the work of the configure call, refused names included.
        auto backend = attach(s);
        start_thread(s);
        auto r = configure_sync_scheduler(s, c.backend);
        if (c.error) {
            ASSERT_FALSE(r) << c.backend;
            EXPECT_EQ(r.error().kind, SyncError::Kind::UnsupportedBackend);
            EXPECT_EQ(r.error().to_string(), c.error);
        } else {
            EXPECT_TRUE(r) << c.backend;
        }
        // Whatever the name, the slot was stopped and nothing was started.
        auto g = s.slot.lock();
        EXPECT_FALSE((*g)->thread) << c.backend;
        EXPECT_FALSE((*g)->backend) << c.backend;
        EXPECT_FALSE((*g)->target) << c.backend;
        // Configuring drops the backend without a last push, unlike the key lock's flush.
        EXPECT_EQ(backend->pushes + backend->pulls, 0) << c.backend;
    }
}

TEST(SyncScheduler, KeyLockFlushPushesOnceThenEmptiesTheSlot) {
    // A failing push must neither be retried nor keep the slot from being emptied, so both
    // outcomes expect the same counts.
    for (bool fail : {false, true}) {
        SyncState s;
        auto backend = attach(s, "remote=x");
        backend->fail_push = fail;
        start_thread(s);
        flush_and_stop_sync_scheduler(s);
        EXPECT_EQ(backend->pushes, 1);
        EXPECT_EQ(backend->pulls, 0);
        EXPECT_EQ(backend->last, "remote=x");
        {
            // This guard ends with its scope, leaving the slot free for the second flush.
            auto g = s.slot.lock();
            EXPECT_FALSE((*g)->thread);
            EXPECT_FALSE((*g)->backend);
        }
        // A second key lock finds nothing to flush or stop.
        flush_and_stop_sync_scheduler(s);
        EXPECT_EQ(backend->pushes, 1);
    }
}

TEST(SyncScheduler, BackendWithoutTargetIsNotAskedToSync) {
    SyncState s;
    auto backend = std::make_shared<CountingBackend>();
    (*s.slot.lock())->backend = backend;
    // The temporary guard in the statement above is gone by its semicolon, so the slot is unlocked
    // here.
    flush_and_stop_sync_scheduler(s);
    EXPECT_EQ(backend->pushes, 0);
    // Without a target there is no push, yet the backend is still dropped.
    EXPECT_FALSE((*s.slot.lock())->backend);
}

TEST(SyncScheduler, ConflictResolutionNames) {
    EXPECT_EQ(conflict_resolution_from_name("keep_local"), ConflictResolution::KeepLocal);
    EXPECT_EQ(conflict_resolution_from_name("keep_remote"), ConflictResolution::KeepRemote);
    EXPECT_EQ(conflict_resolution_from_name("keep_both"), ConflictResolution::KeepBoth);
    // Matching is case-sensitive, and an unknown name gives an empty result instead of a default
    // choice.
    EXPECT_FALSE(conflict_resolution_from_name("Keep_local"));
    EXPECT_FALSE(conflict_resolution_from_name("merge"));
}

TEST(SyncScheduler, EmptySlotAnswersAsUnconfigured) {
    SyncState s;
    // Status reports the missing backend as a normal answer, while sync and resolve below return
    // an error.
    EXPECT_EQ(scheduler_status_json(scheduler_status(s)),
              R"({"backend":"none","state":"disabled","last_sync":null,"last_error":null,"pending_conflicts":0})");
    auto now = scheduler_sync_now(s);
    ASSERT_FALSE(now);
    EXPECT_EQ(now.error().to_string(), "sync not configured");
    auto res = scheduler_resolve_conflict(s, "a.md", ConflictResolution::KeepBoth);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().to_string(), "sync not configured");
    stop_sync_scheduler(s);  // nothing to stop
}

TEST(SyncScheduler, PoisonedSlot) {
    SyncState s;
    auto backend = attach(s);
    // Poisoning comes after attach(), which needs to lock the slot itself.
    s.slot.poison();
    EXPECT_EQ(
        scheduler_status_json(scheduler_status(s)),
        R"({"backend":"none","state":"disabled","last_sync":null,"last_error":"internal lock error","pending_conflicts":0})");
    // Status carries the lock failure in last_error; calls that can return an error give "lock
    // poisoned" instead.
    EXPECT_EQ(scheduler_sync_now(s).error().to_string(), "lock poisoned");
    EXPECT_EQ(scheduler_resolve_conflict(s, "a.md", ConflictResolution::KeepLocal).error().to_string(),
              "lock poisoned");
    EXPECT_EQ(configure_sync_scheduler(s, "hosted").error().to_string(), "lock poisoned");
    flush_and_stop_sync_scheduler(s);  // skipped, never fails
    stop_sync_scheduler(s);
    // The backend was attached before the poisoning, so zero calls shows that none of these
    // functions reached past the lock.
    EXPECT_EQ(backend->pushes + backend->pulls + backend->resolves, 0);
}

TEST(SyncScheduler, HeldBackendAnswers) {
    SyncState s;
    auto backend = attach(s, "folder");
    EXPECT_EQ(
        scheduler_status_json(scheduler_status(s)),
        R"({"backend":"local_git","state":"pulling","last_sync":"2023-11-14T22:13:20Z","last_error":"late","pending_conflicts":2})");
    // The later step first; its success is discarded and the earlier step's result answers.
    auto r = scheduler_sync_now(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(backend->order, "pull push ");
    // files_changed is 3 and a.md is listed, which are push()'s values; pull() had returned 1 and
    // no conflicts.
    EXPECT_EQ(
        scheduler_result_json(*r),
        R"({"success":true,"files_changed":3,"conflicts":[{"path":"a.md","local_content":"mine","remote_content":"theirs"}]})");
    backend->fail_pull = true;
    // Cleared so that the order checked below covers the second sync alone: a failed pull ends it
    // before any push.
    backend->order.clear();
    auto f = scheduler_sync_now(s);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().to_string(), "authentication failed: token refused");
    EXPECT_EQ(backend->order, "pull ");
    EXPECT_TRUE(scheduler_resolve_conflict(s, "b.md", ConflictResolution::KeepRemote));
    EXPECT_EQ(backend->last, "folder:b.md");
}

// The log lines written while it lives, Debug included.
struct LogCapture {
    static inline std::mutex mutex;
    static inline std::vector<std::string> lines;
    LogCapture() {
        std::lock_guard lk(mutex);
        // The static list outlives each instance, so lines from an earlier case are dropped here.
        lines.clear();
        nuvrel::base::log::set_target_level("nuvrel_lib::sync::scheduler", nuvrel::base::log::Level::Debug);
        nuvrel::base::log::set_capture(
            [](nuvrel::base::log::Level level, std::string_view target, std::string_view message) {
                std::lock_guard l(mutex);
                // Builds "LEVEL target message" with single spaces, the form the expected lines
                // below are written in.
                lines.push_back(std::string(nuvrel::base::log::level_name(level)) + " " + std::string(target) + " " +
                                std::string(message));
            });
    }
    ~LogCapture() {
        nuvrel::base::log::set_capture(nullptr);
        nuvrel::base::log::set_target_level("nuvrel_lib::sync::scheduler", nuvrel::base::log::Level::Info);
    }
    // Returns a copy made under the lock, so the caller can compare it while other threads may
    // still log.
    std::vector<std::string> taken() const {
        std::lock_guard lk(mutex);
        return lines;
    }
};

// A failure shows up in the log alone: "ftp" yields one WARN line, "disabled" yields none, and the
// two engine names yield a Debug line each.
TEST(SyncScheduler, StartAfterUnlockLeavesTheSchedulerOffAndOnlyLogsAFailure) {
    struct Case {
        const char* backend;
        std::vector<std::string> lines;
    } cases[] = {
        {"hosted",
         {"DEBUG nuvrel_lib::sync::scheduler [sync] hosted is the sync engine's; the git scheduler stays off"}},
        {"gdrive",
         {"DEBUG nuvrel_lib::sync::scheduler [sync] gdrive is the sync engine's; the git scheduler stays off"}},
        {"disabled", {}},
        {"ftp", {"WARN nuvrel_lib::commands::sync Failed to start sync: sync backend not supported: ftp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend);
        SyncState s;
        auto backend = attach(s);
        start_thread(s);
        {
            // Capture begins after the setup and ends with this scope, so the list holds lines
            // from the start call and not from attach() or start_thread().
            LogCapture log;
            start_sync_after_unlock(s, c.backend);
            // The whole list is compared, so an extra captured line fails the case as well as a
            // missing one.
            EXPECT_EQ(log.taken(), c.lines);
        }
        auto g = s.slot.lock();
        // The slot ends up empty for "ftp" too, so a refused name doesn't leave the earlier thread
        // or backend in place.
        EXPECT_FALSE((*g)->thread);
        EXPECT_FALSE((*g)->backend);
        EXPECT_EQ(backend->pushes + backend->pulls, 0);
    }
}

}  // namespace
