#include "api/vault_files_watch.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_set_watch.hpp"
#include "sync/sync_state.hpp"
#include "vault/access_log.hpp"
#include "vault/clients.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::api {
namespace vault_files_watch_detail {
namespace {

using Watch = platform::FileSetWatch;

struct Watched {
    std::mutex mutex;                     // held to move the watch to another folder
    std::atomic<std::uint64_t> moves{0};  // odd while the watch moves
    std::optional<std::string> folder;    // what the watch covers; under `mutex`
    Watch watch;                          // looked at by any thread, moved under `mutex`
};

// What the watch covered when this thread last took the lock.
struct Seen {
    std::uint64_t moves = 1;  // odd: nothing seen yet
    std::string folder;
};

Watched& watched() {
    static Watched w;
    return w;
}

std::vector<Watch::Target> targets_of(const std::filesystem::path& folder) {
    return {{vault::config_path(folder), Watch::Kind::Contents},
            {vault::clients_path(folder), Watch::Kind::Contents},
            {sync::sync_state_path(folder), Watch::Kind::Contents},
            {vault::access_log_dir(folder), Watch::Kind::Entries}};
}

}  // namespace
}  // namespace vault_files_watch_detail

std::optional<std::uint64_t> vault_files_look(const std::filesystem::path& folder) {
    using namespace vault_files_watch_detail;
    Watched& w = watched();
    thread_local Seen seen;
    // No lock while the watch stays on this thread's folder: a move that began before the look
    // ended shows in `moves` after it.
    const std::uint64_t moves = w.moves.load(std::memory_order_acquire);
    if (moves == seen.moves && seen.folder == folder.native()) {
        const auto n = w.watch.look();
        if (w.moves.load(std::memory_order_acquire) == moves) return n;
    }
    std::lock_guard lk(w.mutex);
    // Another vault: the watch moves to it (its numbers go on, so nothing kept of the last one matches).
    if (w.folder != folder.native()) {
        const std::uint64_t was = w.moves.load(std::memory_order_relaxed);
        w.moves.store(was + 1, std::memory_order_seq_cst);
        w.folder = folder.native();
        w.watch.watch(targets_of(folder));
        w.moves.store(was + 2, std::memory_order_seq_cst);
    }
    seen.moves = w.moves.load(std::memory_order_relaxed);
    seen.folder = *w.folder;
    return w.watch.look();
}

}  // namespace nuvrel::api
