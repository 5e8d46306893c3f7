#include "search/search_state.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <unordered_map>

#include "base/log.hpp"
#include "platform/file_flush.hpp"
#include "platform/thread_priority.hpp"
#include "search/maintenance.hpp"

namespace nuvrel::search {
namespace log = base::log;

namespace {

void log_failed(const std::vector<const IndexChange*>& changes, const SearchError& e) {
    bool batch = false;
    for (const auto* c : changes) {
        if (c->batched)
            batch = true;
        else
            log::error(kSearchLogTarget, "Search index update failed for '{}': {}", c->title, e.to_string());
    }
    if (batch) log::error(kSearchLogTarget, "Search batch index failed: {}", e.to_string());
}

// The queued changes in order, under one hold of the lock: each run of new documents is one
// commit (a page written twice in it keeps its last document); a removal ends the run.
void apply_changes(SearchIndex& index, const std::vector<IndexChange>& batch) {
    std::vector<SearchDocument> docs;
    std::vector<const IndexChange*> run;
    std::unordered_map<std::string, std::size_t> slot;
    auto flush = [&] {
        if (docs.empty()) return;
        try {
            if (auto r = index_page_documents(index, docs); !r) log_failed(run, r.error());
        } catch (...) {
            bool batch = false;
            for (const auto* c : run) {
                if (c->batched)
                    batch = true;
                else
                    log::error(kSearchLogTarget, "Search index panicked while indexing '{}' — search may be stale",
                               c->title);
            }
            if (batch) log::error(kSearchLogTarget, "Search batch index panicked — search may be stale");
        }
        docs.clear();
        run.clear();
        slot.clear();
    };
    for (const auto& c : batch) {
        if (c.page_id.empty()) continue;  // a mark for wait_applied
        if (c.document) {
            if (c.still_current && !c.still_current(index)) continue;
            auto [at, fresh] = slot.try_emplace(c.page_id, docs.size());
            if (fresh)
                docs.push_back(*c.document);
            else
                docs[at->second] = *c.document;
            run.push_back(&c);
            continue;
        }
        flush();
        if (c.still_current && !c.still_current(index)) continue;
        if (auto r = remove_page_from_index(index, c.page_id); !r)
            log::error(kSearchLogTarget, "Search index remove failed for page {}: {}", c.page_id,
                       r.error().to_string());
    }
    flush();
}

// Each change with a `make` step replaced by what it makes, in its place; itself kept after them
// with no page, for its `done` and `release`.
void make_changes(std::vector<IndexChange>& batch) {
    if (std::none_of(batch.begin(), batch.end(), [](const IndexChange& c) { return static_cast<bool>(c.make); }))
        return;
    std::vector<IndexChange> out;
    out.reserve(batch.size());
    for (auto& c : batch) {
        if (c.make) {
            try {
                auto made = c.make();
                out.insert(out.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
            } catch (...) {
                log::error(kSearchLogTarget, "Search batch index panicked — search may be stale");
            }
            c.make = nullptr;
            c.page_id.clear();
            c.document.reset();
        }
        out.push_back(std::move(c));
    }
    batch = std::move(out);
}

// Threads that close the files writes replaced, a batch each: each close may wait on the disk to
// free the blocks, and batches side by side overlap those waits.
constexpr std::size_t kClosers = 4;

// Every state of the process, for the drain at its end.
std::mutex g_states_mu;
std::vector<SearchState*> g_states;

}  // namespace

SearchState::SearchState() {
    std::lock_guard lk(g_states_mu);
    g_states.push_back(this);
}

SearchState::~SearchState() {
    {
        std::lock_guard lk(g_states_mu);
        std::erase(g_states, this);
    }
    {
        std::lock_guard lk(catch_up_mu_);
        stop_catch_up();
        stopped_.clear();  // each joined as it goes
    }
    {
        std::lock_guard lk(queue_mu_);
        stopping_ = true;
    }
    flush_cv_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    queue_cv_.notify_all();
    if (writer_.joinable()) writer_.join();
    {
        std::lock_guard lk(close_mu_);
        closers_stopping_ = true;
    }
    close_cv_.notify_all();
    for (auto& t : closers_) t.join();
}

std::expected<SearchState::Guard, SearchError> SearchState::lock() {
    {
        std::unique_lock lk(queue_mu_);
        if (std::this_thread::get_id() != writer_id_) {
            const auto target = answered_early_;
            applied_cv_.wait(lk, [&] { return applied_ >= target; });
        }
    }
    return lock_now();
}

std::expected<SearchState::Guard, SearchError> SearchState::lock_now() {
    auto g = index_.lock();
    if (!g) return std::unexpected(SearchError::lock());
    return std::move(*g);
}

void SearchState::submit(IndexChange change) {
    std::vector<IndexChange> one;
    one.push_back(std::move(change));
    submit(std::move(one));
}

void SearchState::submit(std::vector<IndexChange> changes) {
    if (changes.empty()) return;
    // A change with files is answered by the flusher: the index takes its document without it.
    std::vector<FlushRequest> flushes;
    for (auto& c : changes)
        if (!c.flush.empty()) {
            flushes.push_back({std::move(c.flush), std::move(c.done)});
            c.flush.clear();
            c.done = nullptr;
            c.answered_early = true;
        }
    std::erase_if(changes,
                  [](const IndexChange& c) { return c.page_id.empty() && !c.done && c.release.fd() < 0 && !c.make; });
    const bool early =
        std::any_of(changes.begin(), changes.end(), [](const IndexChange& c) { return c.answered_early; });
    {
        std::lock_guard lk(queue_mu_);
        if (!changes.empty()) {
            if (queue_.empty())
                queue_ = std::move(changes);
            else
                queue_.insert(queue_.end(), std::make_move_iterator(changes.begin()),
                              std::make_move_iterator(changes.end()));
            ++submitted_;
            if (early) answered_early_ = submitted_;
            start_writer();
        }
        // After its change is queued, so a search after the answer waits for that change.
        for (auto& f : flushes) queue_flush(std::move(f));
    }
    queue_cv_.notify_one();
    if (!flushes.empty()) flush_cv_.notify_one();
}

void SearchState::start_writer() {
    if (writer_.joinable()) return;
    writer_ = std::thread([this] { run_writer(); });
    writer_id_ = writer_.get_id();
}

void SearchState::start_flusher() {
    if (!flusher_.joinable()) flusher_ = std::thread([this] { run_flusher(); });
}

void SearchState::queue_flush(FlushRequest request) {
    flushes_.push_back(std::move(request));
    start_flusher();
}

void SearchState::wait_flushed() {
    std::promise<void> flushed;
    auto f = flushed.get_future();
    {
        std::lock_guard lk(queue_mu_);
        queue_flush({{}, [&flushed](int) { flushed.set_value(); }});
    }
    flush_cv_.notify_one();
    f.wait();
}

void SearchState::queue_close(std::vector<base::FileHandle> handles) {
    std::erase_if(handles, [](const base::FileHandle& h) { return h.fd() < 0; });
    if (handles.empty()) return;
    {
        std::lock_guard lk(close_mu_);
        to_close_.push_back(std::move(handles));
        if (closers_.empty())
            for (std::size_t i = 0; i < kClosers; ++i) closers_.emplace_back([this] { run_closer(); });
    }
    // One closer a batch: a wake for each handle cost more than most of their closes.
    close_cv_.notify_one();
}

void SearchState::submit_flushes(std::vector<base::UnflushedFile> files, std::function<void(int)> done) {
    IndexChange mark;
    mark.flush = std::move(files);
    mark.done = std::move(done);
    submit(std::move(mark));
}

void SearchState::wait_applied() {
    std::promise<void> applied;
    auto f = applied.get_future();
    submit_flushes({}, [&applied](int) { applied.set_value(); });
    f.wait();
}

std::expected<void, SearchError> SearchState::replace_index(std::optional<SearchIndex> index) {
    {
        std::lock_guard lk(catch_up_mu_);
        stop_catch_up();
    }
    const bool opened = index.has_value();
    {
        auto guard = lock();
        if (!guard) return std::unexpected(guard.error());
        guard->get() = std::move(index);
        ++generation_;
    }
    // A thread starts at its starter's weight, and may raise it only: started by its first
    // sender, often a catch-up or a sweep at the lowest, the pipeline would stay there for good.
    if (opened) {
        std::lock_guard lk(queue_mu_);
        start_writer();
        start_flusher();
    }
    return {};
}

void SearchState::start_catch_up(std::function<void(std::stop_token)> body) {
    std::lock_guard lk(catch_up_mu_);
    stop_catch_up();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    catch_up_.emplace(CatchUp{std::jthread([body = std::move(body), ended](std::stop_token stop) {
                                  body(stop);
                                  *ended = true;
                              }),
                              ended});
}

void SearchState::stop_catch_up() {
    std::erase_if(stopped_, [](CatchUp& c) {
        if (!*c.ended) return false;
        if (c.thread.joinable()) c.thread.join();
        return true;
    });
    if (!catch_up_) return;
    catch_up_->thread.request_stop();
    stopped_.push_back(std::move(*catch_up_));
    catch_up_.reset();
}

void SearchState::wait_caught_up() {
    std::lock_guard lk(catch_up_mu_);
    if (catch_up_ && catch_up_->thread.joinable()) catch_up_->thread.join();
}

void wait_for_index_queues() {
    std::lock_guard lk(g_states_mu);
    for (auto* s : g_states) {
        bool writing = false, flushing = false;
        {
            std::lock_guard q(s->queue_mu_);
            writing = s->writer_.joinable();
            flushing = s->flusher_.joinable();
        }
        if (flushing) s->wait_flushed();
        if (writing) s->wait_applied();
    }
}

namespace {

// A folder as the file system knows it, whatever name or handle reached it.
struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}

// The longest a batch waits for the senders the last one answered (at most half that one's time).
constexpr auto kGatherWait = std::chrono::milliseconds(3);

}  // namespace

void SearchState::run_writer() {
    pthread_setname_np(pthread_self(), "index-apply");
    platform::make_thread_write_behind();
    // The senders answered by the last batch come back with their next changes while the ones that
    // queued during it wait: a short wait for them makes one batch of both, where taking what is
    // queued at once would commit the two halves in turn, each as dear as the whole.
    std::size_t last_batch = 0;
    std::chrono::steady_clock::duration last_commit{};
    for (;;) {
        std::vector<IndexChange> batch;
        std::uint64_t batch_end = 0;
        {
            std::unique_lock lk(queue_mu_);
            queue_cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.size() < last_batch && !stopping_)
                queue_cv_.wait_for(lk, std::min<std::chrono::steady_clock::duration>(kGatherWait, last_commit / 2),
                                   [&] { return stopping_ || queue_.size() >= last_batch; });
            if (queue_.empty()) return;  // stopping, and all applied
            batch.swap(queue_);
            batch_end = submitted_;
        }
        const auto started = std::chrono::steady_clock::now();
        make_changes(batch);
        {
            auto guard = lock_now();
            try {
                if (guard && guard->get()) apply_changes(*guard->get(), batch);
            } catch (...) {
                log::error(kSearchLogTarget, "Search index update panicked — search may be stale");
            }
        }
        {
            std::lock_guard lk(queue_mu_);
            applied_ = batch_end;
        }
        applied_cv_.notify_all();
        last_batch = batch.size();
        last_commit = std::chrono::steady_clock::now() - started;
        std::vector<base::FileHandle> released;
        for (auto& c : batch) {
            if (c.done) {
                try {
                    c.done(0);
                } catch (...) {
                    log::error(kSearchLogTarget, "Search index: a writer's completion failed");
                }
            }
            released.push_back(std::move(c.release));
        }
        queue_close(std::move(released));
    }
}

void SearchState::run_flusher() {
    pthread_setname_np(pthread_self(), "write-flusher");
    // Before its ring: the ring's kernel workers start at this thread's weight.
    platform::make_thread_write_behind();
    platform::FileFlushBatch flushes(true);
    for (;;) {
        std::vector<FlushRequest> batch;
        {
            std::unique_lock lk(queue_mu_);
            flush_cv_.wait(lk, [this] { return stopping_ || !flushes_.empty(); });
            if (flushes_.empty()) return;  // stopping, and all answered
            batch.swap(flushes_);
        }
        // Each written file and then its folder, of every write at hand, side by side; a folder
        // that several of them wrote into is flushed once for them all, after all their renames.
        std::vector<int> fds;
        std::vector<std::size_t> file_at, folder_at;            // each file's two flushes: indexes into fds
        std::vector<std::pair<FolderId, std::size_t>> folders;  // the folders flushed, each at its index
        std::size_t files = 0;
        for (const auto& r : batch) files += r.files.size();
        for (const auto& r : batch)
            for (const auto& f : r.files) {
                file_at.push_back(fds.size());
                fds.push_back(f.file.fd());
                // Alone in its batch, a folder need not be told from the others.
                const auto id = files > 1 ? folder_id(f.folder.fd()) : std::nullopt;
                const auto same = id ? std::find_if(folders.begin(), folders.end(),
                                                    [&](const auto& seen) { return seen.first == *id; })
                                     : folders.end();
                if (same != folders.end()) {
                    folder_at.push_back(same->second);
                    continue;
                }
                if (id) folders.emplace_back(*id, fds.size());
                folder_at.push_back(fds.size());
                fds.push_back(f.folder.fd());
            }
        std::vector<int> flushed(fds.size(), 0);
        if (!fds.empty()) flushes.flush(fds, flushed);
        std::size_t file = 0;
        std::vector<base::FileHandle> released;
        for (auto& r : batch) {
            int failed = 0;
            for (std::size_t i = 0; i < r.files.size(); ++i, ++file)
                if (!failed) failed = base::unflushed_file_failure(flushed[file_at[file]], flushed[folder_at[file]]);
            if (r.done) {
                try {
                    r.done(failed);
                } catch (...) {
                    log::error(kSearchLogTarget, "Search index: a writer's completion failed");
                }
            }
            // After the sender heard: closing a file written over frees its blocks, and so may
            // closing a new file that a later write has replaced already.
            for (auto& f : r.files) {
                released.push_back(std::move(f.file));
                released.push_back(std::move(f.folder));
                released.push_back(std::move(f.replaced));
            }
        }
        queue_close(std::move(released));
    }
}

void SearchState::run_closer() {
    pthread_setname_np(pthread_self(), "write-closer");
    platform::make_thread_write_behind();
    for (;;) {
        std::vector<base::FileHandle> handles;
        {
            std::unique_lock lk(close_mu_);
            close_cv_.wait(lk, [this] { return closers_stopping_ || !to_close_.empty(); });
            if (to_close_.empty()) return;
            handles = std::move(to_close_.front());
            to_close_.pop_front();
        }
        // Closed here, one after another, outside the lock; the next batch wakes another closer.
        handles.clear();
    }
}

}  // namespace nuvrel::search
