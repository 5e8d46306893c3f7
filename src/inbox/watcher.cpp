/*
 * Runs the inbox from a start to a stop: the start imports waiting files on the calling thread,
 * then gives the folder to a watcher thread. Both send each path through `resolve_inbox_path`
 * before `ingest_inbox_file`. Whether a watcher goes on depends on two atomics in the shared
 * state, the flag and the start number, while the list of workers is guarded by the mutex. The
 * threads hold a reference to that state, so it must outlive them, which its destructor ensures by
 * stopping and joining them.
 */
#include "inbox/watcher.hpp"

#include <chrono>
#include <system_error>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "inbox/ingest.hpp"
#include "platform/dir_watcher.hpp"

namespace nuvrel::inbox {

namespace fs = std::filesystem;

// Gives the free functions here their way to the private members. Hold the mutex while using
// `workers`; the start number is atomic, and watcher threads read it without the lock.
struct InboxStateAccess {
    using Worker = InboxState::Worker;
    static std::mutex& mutex(InboxState& s) { return s.mutex_; }
    static std::atomic<std::uint64_t>& start_number(InboxState& s) { return s.start_number_; }
    static std::vector<InboxState::Worker>& workers(InboxState& s) { return s.workers_; }
};

namespace {

using Access = InboxStateAccess;

// The flag first: a start raises it only after taking its new number, so a watcher that sees
// the flag up also sees the number that replaced its own.
bool still_wanted(InboxState& state, std::uint64_t mine) {
    // Read the other way round, watcher 1 could see number 1, then a start could take 2 and raise
    // the flag, and watcher 1 would take that flag for its own.
    return state.running.load() && Access::start_number(state).load() == mine;
}

// Moved into the thread, which thereby owns its key copy and shares in the services; the raw
// pointers in the watcher's `IngestContext` borrow from here.
struct WatcherContext {
    fs::path inbox_dir;
    fs::path vault_dir;
    base::SecretBytes key;
    InboxServices services;
    std::uint64_t number = 0;
    std::shared_ptr<ImportedSources> imported;
};

// A watcher whose number was replaced leaves the flag alone, as it then belongs to the later
// start.
void give_up(InboxState& state, std::uint64_t mine) {
    if (Access::start_number(state).load() == mine) state.running.store(false);
}

void run_inbox_watcher(InboxState& state, WatcherContext ctx, platform::DirWatcher& watcher) {
    if (auto w = watcher.watch(ctx.inbox_dir); !w) {
        base::log::error(kInboxTarget, "[inbox] Failed to watch {}: {}", shown_path(ctx.inbox_dir),
                         w.error().to_string());
        give_up(state, ctx.number);
        return;
    }
    base::log::info(kInboxTarget, "[inbox] Watching {}", shown_path(ctx.inbox_dir));
    IngestContext ingest{
        ctx.vault_dir, ctx.key, ctx.services.search.get(), ctx.services.git.get(), ctx.services.events.get(), nullptr};
    ingest.imported = ctx.imported.get();
    while (still_wanted(state, ctx.number)) {
        // The limit of one second lets the loop notice a lowered flag even when no file arrives
        // and nobody interrupts the wait.
        auto events = watcher.wait(std::chrono::seconds(1));
        if (!events) {
            base::log::warn(kInboxTarget, "[inbox] Watch error: {}", events.error().to_string());
            continue;
        }
        for (const auto& e : *events) {
            if (e.overflow) {
                base::log::warn(kInboxTarget, "[inbox] Watch error: {}", "notifications were lost");
                continue;
            }
            // After the key lock not one more file is imported with the key copy.
            if (!still_wanted(state, ctx.number)) break;
            const fs::path path = ctx.inbox_dir / e.name;
            if (resolve_inbox_path(path, ctx.inbox_dir)) ingest_inbox_file(path, ingest);
        }
    }
    base::log::info(kInboxTarget, "[inbox] Watcher stopped");
}

}  // namespace

// Joins in the body, before the members the threads use are destroyed; destroying a thread that is
// still joinable would end the program.
InboxState::~InboxState() {
    stop_inbox_watchers(*this);
}

// The mutex is held throughout, scan included, so a second start waits and then finds the flag up,
// and a stop waits until the new worker is listed.
void start_inbox_watcher(const fs::path& vault_dir, base::SecretBytes key, InboxState& state, InboxServices services) {
    std::lock_guard lock(Access::mutex(state));
    if (state.running.load()) return;
    const fs::path inbox = vault_dir / ".inbox";
    std::error_code ec;
    fs::create_directories(inbox, ec);
    if (ec || !fs::is_directory(inbox, ec)) {
        base::log::warn(kInboxTarget, "[inbox] Failed to create inbox directory");
        return;
    }
    // `fetch_add` returns the old value, so the first start gets 1.
    const std::uint64_t mine = Access::start_number(state).fetch_add(1) + 1;
    state.running.store(true);

    // One memory for the scan and the watcher after it: a file moved away during its import is
    // the same file when it comes back, whichever of them sees it.
    auto imported = std::make_shared<ImportedSources>();
    // What waited while no watcher ran is imported before the unlock answers.
    {
        // Borrows from `services` and `key`, so it must be finished before both are moved into the
        // watcher's context below.
        IngestContext ingest{vault_dir, key, services.search.get(), services.git.get(), services.events.get(), nullptr};
        ingest.imported = imported.get();
        fs::directory_iterator it(inbox, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path path = it->path();
            if (resolve_inbox_path(path, inbox)) ingest_inbox_file(path, ingest);
        }
    }

    // Finished watchers of earlier starts are collected here rather than left to the end.
    auto& workers = Access::workers(state);
    // `done` is set as the thread's last act, so these joins hardly wait; workers still busy stay
    // in the list instead of holding up the start.
    std::erase_if(workers, [](Access::Worker& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
    });
    auto created = platform::DirWatcher::create();
    if (!created) {
        base::log::error(kInboxTarget, "[inbox] Failed to create watcher: {}", created.error().to_string());
        // Lowering the flag lets a later start try again, since a raised one makes it return at
        // once.
        give_up(state, mine);
        return;
    }
    // Shared between the thread and its worker entry, so a stop can interrupt it whether or not
    // the thread has finished.
    auto watcher = std::make_shared<platform::DirWatcher>(std::move(*created));
    auto done = std::make_shared<std::atomic<bool>>(false);
    WatcherContext ctx{inbox, vault_dir, std::move(key), std::move(services), mine, std::move(imported)};
    try {
        workers.push_back(Access::Worker{std::thread([&state, done, watcher, c = std::move(ctx)]() mutable {
                                             run_inbox_watcher(state, std::move(c), *watcher);
                                             done->store(true);
                                         }),
                                         done, watcher});
    } catch (const std::system_error& e) {
        base::log::error(kInboxTarget, "[inbox] Failed to create watcher: {}", e.what());
        give_up(state, mine);
    }
}

// Must not be called on a watcher thread, which would then be joining itself.
void stop_inbox_watchers(InboxState& state) {
    std::vector<Access::Worker> workers;
    {
        std::lock_guard lock(Access::mutex(state));
        state.running.store(false);
        Access::start_number(state).fetch_add(1);
        // With the list taken out, the joins below run without the mutex. The `clear` is there
        // because a moved-from vector has no guaranteed content.
        workers = std::move(Access::workers(state));
        Access::workers(state).clear();
    }
    // All are interrupted before the first join, so they wind down side by side rather than one
    // after another.
    for (auto& w : workers)
        if (w.watcher) w.watcher->interrupt();
    for (auto& w : workers)
        if (w.thread.joinable()) w.thread.join();
}

}  // namespace nuvrel::inbox
