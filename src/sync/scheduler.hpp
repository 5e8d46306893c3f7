#pragma once
// The git sync scheduler's slot (SyncState). Syncing belongs to the hosted engine and no
// backend is ever attached here, so configuring only stops what the slot holds and checks the
// name; the commands answer as for an unconfigured scheduler.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/guarded.hpp"
#include "base/time.hpp"
#include "sync/sync_error.hpp"

namespace nuvrel::sync {

enum class SchedulerState { Idle, Pushing, Pulling, Error, Disabled };
std::string_view scheduler_state_name(SchedulerState s) noexcept;

struct SchedulerStatus {
    std::string backend = "none";
    SchedulerState state = SchedulerState::Disabled;
    std::optional<base::UtcDateTime> last_sync;
    std::optional<std::string> last_error;
    std::uint32_t pending_conflicts = 0;
};

struct SyncConflict {
    std::string path;
    std::string local_content;
    std::string remote_content;
};

struct SchedulerSyncResult {
    bool success = false;
    std::uint32_t files_changed = 0;
    std::vector<SyncConflict> conflicts;
};

// The user's choice for one conflicting page.
enum class ConflictResolution { KeepLocal, KeepRemote, KeepBoth };
std::optional<ConflictResolution> conflict_resolution_from_name(std::string_view name);

// What a backend attached to the slot offers; `target` is the text stored with it.
class SchedulerBackend {
public:
    virtual ~SchedulerBackend() = default;
    virtual std::expected<SchedulerSyncResult, SyncError> push(const std::string& target) = 0;
    virtual std::expected<SchedulerSyncResult, SyncError> pull(const std::string& target) = 0;
    virtual SchedulerStatus status() = 0;
    virtual std::expected<void, SyncError> resolve(const std::string& target, const std::string& path,
                                                   ConflictResolution resolution) = 0;
};

class SyncState {
public:
    struct Slot {
        std::optional<std::string> target;
        std::shared_ptr<std::mutex> stop_lock = std::make_shared<std::mutex>();
        std::shared_ptr<bool> stop = std::make_shared<bool>(false);
        std::shared_ptr<SchedulerBackend> backend;
        std::optional<std::thread> thread;
    };
    base::Guarded<Slot> slot;
};

// Stops the slot and checks the backend name; nothing is started for any backend.
std::expected<void, SyncError> configure_sync_scheduler(SyncState& state, std::string_view backend);
void stop_sync_scheduler(SyncState& state);
// Key-lock step: one last push through a held backend and target, then stop.
void flush_and_stop_sync_scheduler(SyncState& state);
// After an unlock: configures for the settings' backend; a failure is only logged.
void start_sync_after_unlock(SyncState& state, std::string_view backend);

// The command bodies.
SchedulerStatus scheduler_status(SyncState& state);
std::expected<SchedulerSyncResult, SyncError> scheduler_sync_now(SyncState& state);
std::expected<void, SyncError> scheduler_resolve_conflict(SyncState& state, const std::string& path,
                                                          ConflictResolution resolution);

// {"backend","state","last_sync","last_error","pending_conflicts"}
std::string scheduler_status_json(const SchedulerStatus& status);
// {"success","files_changed","conflicts":[{"path","local_content","remote_content"}]}
std::string scheduler_result_json(const SchedulerSyncResult& result);

}  // namespace nuvrel::sync
