#pragma once
// The managed state of the open index: empty while no vault is open. Every search and every
// write on the index runs while holding its lock; a holder that fails by an exception leaves
// the lock poisoned, and later users get SearchError Lock.
//
// The changes of pages go through one writer thread: it takes every change queued meanwhile,
// applies them in one commit and then tells each sender, so many writers share one commit and
// none of them holds a thread while it waits its turn. A change that carries the files its write
// left unflushed is answered once they are flushed, by a flusher thread that flushes every such
// change's files at once, whatever the commit is doing; its change counts as answered early. A
// sender answered without waiting marks its change, and the lock is then taken only once that
// change is in the index. The files that writes replaced are closed (their blocks freed, which
// may wait on the disk) by threads of their own, never on the writer's or the flusher's.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/guarded.hpp"
#include "search/engine.hpp"
#include "search/search_document.hpp"
#include "search/search_error.hpp"

namespace nuvrel::search {

// One page's change of the index: its new document, or (none) its documents removed. No page
// id: nothing for the index, only the files' flushes and `done`.
struct IndexChange {
    std::string page_id;
    std::optional<SearchDocument> document;
    std::string title;     // for the log
    bool batched = false;  // one of many pages sent together: a failure is logged once for them
    // The written files the change waits for: flushed with those of every change queued meanwhile.
    std::vector<base::UnflushedFile> flush;
    // 0, or the errno of the first flush that failed. With files to flush: runs on the flusher
    // thread once they are flushed (the change is then answered early). Without: runs on the
    // writer thread once the change is committed, failed (logged) or found no index.
    std::function<void(int flush_error)> done;
    // The sender was answered without waiting for the change: a search after it waits instead.
    bool answered_early = false;
    // Closed by a closing thread after the change: a file the write replaced frees its blocks there.
    base::FileHandle release{};
    // When given, the change is applied only while it answers true, asked on the writer thread
    // under the lock just before: a change read from the files that a later one may overtake.
    std::function<bool(SearchIndex&)> still_current;
    // When given, the changes it makes stand in its place, made on the writer thread before the
    // batch is applied: their documents are not made on the sender's thread.
    std::function<std::vector<IndexChange>()> make;
};

class SearchState {
public:
    using Guard = base::Guarded<std::optional<SearchIndex>>::Guard;

    SearchState();
    SearchState(const SearchState&) = delete;
    SearchState& operator=(const SearchState&) = delete;
    ~SearchState();  // applies what is queued, then stops the writer

    // The lock, or SearchError Lock when a former holder failed while holding it; taken once every
    // change answered early and queued before the call is applied (at once on the writer thread).
    std::expected<Guard, SearchError> lock();

    bool is_poisoned() const { return index_.is_poisoned(); }

    // Queues the change for the writer thread, started at the first one.
    void submit(IndexChange change);
    // Queues the changes at once, so the writer takes them in one batch, not the first alone.
    void submit(std::vector<IndexChange> changes);
    // Queues the flushes and `done` alone, as a change with no page id.
    void submit_flushes(std::vector<base::UnflushedFile> files, std::function<void(int flush_error)> done);
    // Returns once every change queued before the call has been applied.
    void wait_applied();

    // Puts the index (or none) into the state under its lock, and asks the catch-up of the one
    // before to stop. An index put in place starts the writer and the flusher, if not running.
    std::expected<void, SearchError> replace_index(std::optional<SearchIndex> index);
    // Counts the replace_index calls: a catch-up's changes are for the index of its count only.
    std::uint64_t generation() const { return generation_.load(); }
    // Runs `body` on a thread of its own, whose stop token the next replace_index and the next
    // start raise. Neither waits for it (at idle priority it may wait long for a processor); the
    // state's end does.
    void start_catch_up(std::function<void(std::stop_token)> body);
    // Returns once the catch-up last started, if any, has ended.
    void wait_caught_up();

private:
    friend void wait_for_index_queues();
    struct FlushRequest {
        std::vector<base::UnflushedFile> files;
        std::function<void(int flush_error)> done;
    };
    void run_writer();
    void run_flusher();
    void run_closer();
    void start_writer();                     // with queue_mu_ held
    void start_flusher();                    // with queue_mu_ held
    void queue_flush(FlushRequest request);  // with queue_mu_ held
    void queue_close(std::vector<base::FileHandle> handles);
    void wait_flushed();
    std::expected<Guard, SearchError> lock_now();
    void stop_catch_up();  // with catch_up_mu_ held

    base::Guarded<std::optional<SearchIndex>> index_;
    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::vector<IndexChange> queue_;
    bool stopping_ = false;
    // Submissions made, the last one with a change answered early, and how many the index holds.
    std::uint64_t submitted_ = 0, answered_early_ = 0, applied_ = 0;
    std::condition_variable applied_cv_;
    std::thread writer_;
    std::thread::id writer_id_;
    // The flusher's queue, under queue_mu_.
    std::vector<FlushRequest> flushes_;
    std::condition_variable flush_cv_;
    std::thread flusher_;
    // The handles left to close, a batch at a time, and the threads that close them.
    std::mutex close_mu_;
    std::condition_variable close_cv_;
    std::deque<std::vector<base::FileHandle>> to_close_;
    bool closers_stopping_ = false;
    std::vector<std::thread> closers_;
    std::atomic<std::uint64_t> generation_{0};
    struct CatchUp {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex catch_up_mu_;
    std::optional<CatchUp> catch_up_;
    std::vector<CatchUp> stopped_;  // asked to stop, joined once ended
};

// Waits until every change queued so far in any SearchState of the process has been applied: what
// an orderly end of the process does before it goes.
void wait_for_index_queues();

}  // namespace nuvrel::search
