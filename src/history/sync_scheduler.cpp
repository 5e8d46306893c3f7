/*
 * Shuts down whatever the shared slot holds, under the state's mutex: raise the stop flag, join
 * the thread, then drop engine and configuration. Configuring and stopping both go through that
 * one sequence, and the quit flush runs a last sync before it.
 */
#include "history/sync_scheduler.hpp"

#include "base/log.hpp"

namespace nuvrel::history {
namespace {

constexpr std::string_view kTarget = "nuvrel_lib::sync::scheduler";

// Runs with the slot's lock held.
void stop_slot(SyncState::Slot& slot) {
    {
        // Released before the join, so a thread that takes this lock to read the flag can still
        // finish.
        std::lock_guard g(*slot.stop_lock);
        *slot.stop = true;
    }
    if (slot.thread) {
        if (slot.thread->joinable()) slot.thread->join();
        slot.thread.reset();
    }
    slot.engine.reset();
    slot.configuration.reset();
}

}  // namespace

// Matches exactly, case included: "Keep_Both" gives nothing.
std::optional<ConflictResolution> conflict_resolution_from_name(std::string_view name) {
    if (name == "keep_local") return ConflictResolution::KeepLocal;
    if (name == "keep_remote") return ConflictResolution::KeepRemote;
    if (name == "keep_both") return ConflictResolution::KeepBoth;
    return std::nullopt;
}

std::expected<void, SyncError> configure_sync_scheduler(SyncState& state, std::string_view backend) {
    std::lock_guard g(state.mutex);
    // Comes before the name check, so even an unsupported backend leaves the slot stopped.
    stop_slot(state.slot);
    if (backend == "hosted" || backend == "gdrive") {
        base::log::debug(kTarget, "[sync] {} is the sync engine's; the git scheduler stays off", backend);
        return {};
    }
    if (backend == "disabled" || backend == "local_git") return {};
    return std::unexpected(SyncError{"sync backend not supported: " + std::string(backend)});
}

void stop_sync_scheduler(SyncState& state) {
    std::lock_guard g(state.mutex);
    stop_slot(state.slot);
}

void flush_and_stop_sync_scheduler(SyncState& state) {
    std::shared_ptr<SyncSchedulerEngine> engine;
    std::string configuration;
    {
        // Copied out so the sync runs without the mutex; the shared pointer keeps the engine alive
        // if another caller empties the slot meanwhile.
        std::lock_guard g(state.mutex);
        if (state.slot.engine && state.slot.configuration) {
            engine = state.slot.engine;
            configuration = *state.slot.configuration;
        }
    }
    if (engine) {
        base::log::info(kTarget, "Sync: flushing on quit...");
        (void)engine->sync(configuration);  // the key lock goes on whatever the outcome
    }
    stop_sync_scheduler(state);
}

}  // namespace nuvrel::history
