#pragma once
// The managed state of the inbox watcher. `running` is the flag the unlock and the key lock
// see: set by a start, lowered by the key lock. Each start also takes a number of its own; its
// watcher ends once the flag is down or a later start holds the current number, so a quick key
// lock and unlock never leaves two watchers running.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nuvrel::platform {
class DirWatcher;
}

namespace nuvrel::inbox {

class InboxState {
public:
    InboxState() = default;
    InboxState(const InboxState&) = delete;
    InboxState& operator=(const InboxState&) = delete;
    // Lowers the flag and waits for every watcher, so none outlives the states it uses.
    ~InboxState();

    std::atomic<bool> running{false};

private:
    friend struct InboxStateAccess;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        std::shared_ptr<platform::DirWatcher> watcher;  // interrupted by a stop, so it ends at once
    };
    std::mutex mutex_;
    std::atomic<std::uint64_t> start_number_{0};
    std::vector<Worker> workers_;
};

}  // namespace nuvrel::inbox
