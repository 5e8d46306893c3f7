#pragma once
// The background task beside a running engine: after each interval it pulls, then pushes with
// the cycle's one conflict recovery. Failures are logged and the next pass comes anyway.
// An Asio coroutine.
#include <chrono>
#include <memory>

#include "base/runtime.hpp"
#include "hosted/engine.hpp"

namespace nuvrel::hosted {

inline constexpr std::chrono::milliseconds kAutoSyncInterval{30'000};

// The handle of one running task. Cancelling stops it at its next wait (a pass under way ends
// first, and a retired engine sends nothing); a cancelled task never starts another pass.
class AutoSyncTask {
public:
    virtual ~AutoSyncTask() = default;
    virtual void cancel() = 0;
    virtual bool finished() const = 0;
};

// Null when the runtime is not the shared Asio one.
std::shared_ptr<AutoSyncTask> start_auto_sync(base::Runtime& runtime, std::shared_ptr<SyncEngine> engine,
                                              std::chrono::milliseconds interval = kAutoSyncInterval);

}  // namespace nuvrel::hosted
