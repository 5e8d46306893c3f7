#pragma once
// The git sync scheduler's slot. Syncing itself belongs to the sync engine; the slot is kept so
// that configuring and the key lock stop whatever it may hold, and so a flush on quit has a place.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace nuvrel::history {

// The sync error as this slot reports it: its display text is the message itself.
struct SyncError {
    std::string message;
    const std::string& to_string() const noexcept { return message; }
};

class SyncSchedulerEngine {
public:
    virtual ~SyncSchedulerEngine() = default;
    virtual std::string status() = 0;
    virtual std::expected<void, SyncError> sync(const std::string& configuration) = 0;
};

class SyncState {
public:
    struct Slot {
        std::optional<std::string> configuration;
        std::shared_ptr<std::mutex> stop_lock = std::make_shared<std::mutex>();
        std::shared_ptr<bool> stop = std::make_shared<bool>(false);
        std::shared_ptr<SyncSchedulerEngine> engine;
        std::optional<std::thread> thread;
    };
    std::mutex mutex;
    Slot slot;
};

// The user's choice for one conflicting page.
enum class ConflictResolution { KeepLocal, KeepRemote, KeepBoth };
std::optional<ConflictResolution> conflict_resolution_from_name(std::string_view name);

// Stops the slot and checks the backend name; nothing is started for any backend.
std::expected<void, SyncError> configure_sync_scheduler(SyncState& state, std::string_view backend);
void stop_sync_scheduler(SyncState& state);
// Key-lock step: one last sync when an engine and a configuration are held, then stop.
void flush_and_stop_sync_scheduler(SyncState& state);

}  // namespace nuvrel::history
