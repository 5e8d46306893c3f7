/*
 * Looks after the one scheduler slot in SyncState. Code that changes or reads the slot takes its
 * lock first. Sync-now, conflict resolving and the flush copy the backend and target out under
 * that lock, then make their slow calls after letting it go. Stopping ends the thread before the
 * backend is dropped, and configuring is a stop followed by a check of the name. The last two
 * functions turn status and results into JSON text.
 */
#include "sync/scheduler.hpp"

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "sync/log_targets.hpp"

namespace nuvrel::sync {
namespace {

// Runs with the slot's lock held.
void stop_slot(SyncState::Slot& slot) {
    {
        // The flag is a plain bool, so it is set under its own lock. The block ends before the
        // join, or a thread waiting for this lock to read the flag could never finish.
        std::lock_guard g(*slot.stop_lock);
        *slot.stop = true;
    }
    // Destroying a std::thread that is still joinable ends the process, so the join must come
    // before the reset. The slot's lock is held meanwhile, so the thread must not wait for it.
    if (slot.thread) {
        if (slot.thread->joinable()) slot.thread->join();
        slot.thread.reset();
    }
    // Dropped only once the thread has ended. A caller that got its copy from held() keeps the
    // backend alive until its own call returns.
    slot.backend.reset();
    slot.target.reset();
}

struct Held {
    std::shared_ptr<SchedulerBackend> backend;
    std::string target;
};

// The backend and its target, copied so the backend runs without the slot's lock.
std::expected<Held, SyncError> held(SyncState& state) {
    auto g = state.slot.lock();
    if (!g) return std::unexpected(SyncError::other("lock poisoned"));
    // Both are needed: a backend without a target counts as not configured.
    if (!(*g)->backend || !(*g)->target) return std::unexpected(SyncError::not_configured());
    return Held{(*g)->backend, *(*g)->target};
}

}  // namespace

// The switch has no default, so a compiler can warn when a new state lacks a name; the final
// return covers values outside the enum.
std::string_view scheduler_state_name(SchedulerState s) noexcept {
    switch (s) {
        case SchedulerState::Idle:
            return "idle";
        case SchedulerState::Pushing:
            return "pushing";
        case SchedulerState::Pulling:
            return "pulling";
        case SchedulerState::Error:
            return "error";
        case SchedulerState::Disabled:
            return "disabled";
    }
    return "disabled";
}

// The match is exact and case-sensitive: "Keep_Local" gives none.
std::optional<ConflictResolution> conflict_resolution_from_name(std::string_view name) {
    if (name == "keep_local") return ConflictResolution::KeepLocal;
    if (name == "keep_remote") return ConflictResolution::KeepRemote;
    if (name == "keep_both") return ConflictResolution::KeepBoth;
    return std::nullopt;
}

std::expected<void, SyncError> configure_sync_scheduler(SyncState& state, std::string_view backend) {
    auto g = state.slot.lock();
    if (!g) return std::unexpected(SyncError::other("lock poisoned"));
    // Stopping comes before the name is judged, so an unknown name such as "abc" returns an error
    // and still leaves the slot stopped.
    stop_slot(**g);
    if (backend == "hosted" || backend == "gdrive") {
        base::log::debug(kSchedulerTarget, "[sync] {} is the sync engine's; the git scheduler stays off", backend);
        return {};
    }
    if (backend == "disabled" || backend == "local_git") return {};
    return std::unexpected(SyncError::unsupported_backend(std::string(backend)));
}

void stop_sync_scheduler(SyncState& state) {
    auto g = state.slot.lock();
    if (!g) return;
    stop_slot(**g);
}

// held() has released the slot's lock by the time push runs, and the stop takes it afresh. With
// nothing configured only the stop happens.
void flush_and_stop_sync_scheduler(SyncState& state) {
    if (auto h = held(state)) {
        base::log::info(kSchedulerTarget, "Sync: flushing on quit...");
        (void)h->backend->push(h->target);  // the key lock goes on whatever the outcome
    }
    stop_sync_scheduler(state);
}

void start_sync_after_unlock(SyncState& state, std::string_view backend) {
    if (auto r = configure_sync_scheduler(state, backend); !r)
        base::log::warn(kCommandsTarget, "Failed to start sync: {}", r.error().to_string());
}

SchedulerStatus scheduler_status(SyncState& state) {
    std::shared_ptr<SchedulerBackend> backend;
    {
        auto g = state.slot.lock();
        if (!g) {
            // The other fields keep their defaults, so only last_error tells this apart from an
            // empty slot.
            SchedulerStatus s;
            s.last_error = "internal lock error";
            return s;
        }
        backend = (*g)->backend;
        // Called with the slot's lock still held, unlike push and pull, so a backend's status()
        // must not take that lock.
        if (backend) return backend->status();
    }
    return SchedulerStatus{};
}

std::expected<SchedulerSyncResult, SyncError> scheduler_sync_now(SyncState& state) {
    auto h = held(state);
    NUVREL_CHECK(h);
    // Pull goes first and its error ends the call before anything is pushed. On success only the
    // push's result reaches the caller.
    NUVREL_CHECK(h->backend->pull(h->target));
    return h->backend->push(h->target);
}

std::expected<void, SyncError> scheduler_resolve_conflict(SyncState& state, const std::string& path,
                                                          ConflictResolution resolution) {
    auto h = held(state);
    NUVREL_CHECK(h);
    return h->backend->resolve(h->target, path, resolution);
}

std::string scheduler_status_json(const SchedulerStatus& s) {
    using J = nlohmann::ordered_json;
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the text.
    J j = J::object();
    j["backend"] = s.backend;
    j["state"] = std::string(scheduler_state_name(s.state));
    j["last_sync"] = s.last_sync ? J(s.last_sync->to_rfc3339()) : J(nullptr);
    j["last_error"] = s.last_error ? J(*s.last_error) : J(nullptr);
    j["pending_conflicts"] = s.pending_conflicts;
    return base::json::compact(j);
}

std::string scheduler_result_json(const SchedulerSyncResult& r) {
    using J = nlohmann::ordered_json;
    J conflicts = base::json::objects_of<J>(r.conflicts, [](J& o, const auto& c) {
        o["path"] = c.path;
        o["local_content"] = c.local_content;
        o["remote_content"] = c.remote_content;
    });
    J j = J::object();
    j["success"] = r.success;
    j["files_changed"] = r.files_changed;
    j["conflicts"] = std::move(conflicts);
    return base::json::compact(j);
}

}  // namespace nuvrel::sync
