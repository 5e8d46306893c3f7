#include "search/search_state.hpp"

#include <future>
#include <unordered_map>

#include "base/log.hpp"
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
            auto [at, fresh] = slot.try_emplace(c.page_id, docs.size());
            if (fresh)
                docs.push_back(*c.document);
            else
                docs[at->second] = *c.document;
            run.push_back(&c);
            continue;
        }
        flush();
        if (auto r = remove_page_from_index(index, c.page_id); !r)
            log::error(kSearchLogTarget, "Search index remove failed for page {}: {}", c.page_id,
                       r.error().to_string());
    }
    flush();
}

}  // namespace

SearchState::~SearchState() {
    {
        std::lock_guard lk(queue_mu_);
        stopping_ = true;
    }
    queue_cv_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void SearchState::submit(IndexChange change) {
    std::vector<IndexChange> one;
    one.push_back(std::move(change));
    submit(std::move(one));
}

void SearchState::submit(std::vector<IndexChange> changes) {
    if (changes.empty()) return;
    {
        std::lock_guard lk(queue_mu_);
        if (queue_.empty())
            queue_ = std::move(changes);
        else
            queue_.insert(queue_.end(), std::make_move_iterator(changes.begin()),
                          std::make_move_iterator(changes.end()));
        if (!writer_.joinable()) writer_ = std::thread([this] { run_writer(); });
    }
    queue_cv_.notify_one();
}

void SearchState::wait_applied() {
    std::promise<void> applied;
    auto f = applied.get_future();
    submit(IndexChange{{}, std::nullopt, {}, false, [&applied] { applied.set_value(); }});
    f.wait();
}

void SearchState::run_writer() {
    for (;;) {
        std::vector<IndexChange> batch;
        {
            std::unique_lock lk(queue_mu_);
            queue_cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and all applied
            batch.swap(queue_);
        }
        {
            auto guard = lock();
            try {
                if (guard && guard->get()) apply_changes(*guard->get(), batch);
            } catch (...) {
                log::error(kSearchLogTarget, "Search index update panicked — search may be stale");
            }
        }
        for (auto& c : batch) {
            if (!c.done) continue;
            try {
                c.done();
            } catch (...) {
                log::error(kSearchLogTarget, "Search index: a writer's completion failed");
            }
        }
    }
}

}  // namespace nuvrel::search
