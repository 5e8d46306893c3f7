#include "search/search_state.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <unordered_map>

#include "base/log.hpp"
#include "platform/file_flush.hpp"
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
    queue_cv_.notify_all();
    if (writer_.joinable()) writer_.join();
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
    const bool early =
        std::any_of(changes.begin(), changes.end(), [](const IndexChange& c) { return c.answered_early; });
    {
        std::lock_guard lk(queue_mu_);
        if (queue_.empty())
            queue_ = std::move(changes);
        else
            queue_.insert(queue_.end(), std::make_move_iterator(changes.begin()),
                          std::make_move_iterator(changes.end()));
        ++submitted_;
        if (early) answered_early_ = submitted_;
        if (!writer_.joinable()) {
            writer_ = std::thread([this] { run_writer(); });
            writer_id_ = writer_.get_id();
        }
    }
    queue_cv_.notify_one();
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
    auto guard = lock();
    if (!guard) return std::unexpected(guard.error());
    guard->get() = std::move(index);
    ++generation_;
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
        bool started = false;
        {
            std::lock_guard q(s->queue_mu_);
            started = s->writer_.joinable();
        }
        if (started) s->wait_applied();
    }
}

namespace {

// The longest a batch waits for the senders the last one answered (at most half that one's time).
constexpr auto kGatherWait = std::chrono::milliseconds(3);

// Every file of the batch, each written file and then its folder.
std::vector<int> flushed_descriptors(const std::vector<IndexChange>& batch) {
    std::vector<int> fds;
    for (const auto& c : batch)
        for (const auto& f : c.flush) {
            fds.push_back(f.file.fd());
            fds.push_back(f.folder.fd());
        }
    return fds;
}

}  // namespace

void SearchState::run_writer() {
    platform::FileFlushBatch flushes;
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
        // The page files flush while the index commits: one wait on the disk for both.
        const std::vector<int> fds = flushed_descriptors(batch);
        if (!fds.empty()) flushes.start(fds);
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
        std::vector<int> flushed(fds.size(), 0);
        if (!fds.empty()) flushes.finish(flushed);
        last_batch = batch.size();
        last_commit = std::chrono::steady_clock::now() - started;
        std::size_t at = 0;
        for (auto& c : batch) {
            int failed = 0;
            for (std::size_t i = 0; i < c.flush.size(); ++i, at += 2)
                if (!failed) failed = base::unflushed_file_failure(flushed[at], flushed[at + 1]);
            if (c.done) {
                try {
                    c.done(failed);
                } catch (...) {
                    log::error(kSearchLogTarget, "Search index: a writer's completion failed");
                }
            }
            // After the sender heard: closing a file written over frees its blocks.
            c.flush.clear();
        }
    }
}

}  // namespace nuvrel::search
