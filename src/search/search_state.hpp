#pragma once
// The managed state of the open index: empty while no vault is open. Every search and every
// write on the index runs while holding its lock; a holder that fails by an exception leaves
// the lock poisoned, and later users get SearchError Lock.
#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>

#include "search/engine.hpp"
#include "search/search_error.hpp"

namespace nuvrel::search {

class SearchState {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept
            : state_(o.state_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) { o.state_ = nullptr; }
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (state_ && std::uncaught_exceptions() > exceptions_) state_->poisoned_ = true;
        }
        std::optional<SearchIndex>& index() noexcept { return state_->index_; }

    private:
        friend class SearchState;
        explicit Guard(SearchState& s)
            : state_(&s), lock_(s.mutex_), exceptions_(std::uncaught_exceptions()) {}
        SearchState* state_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // The lock, or SearchError Lock when a former holder failed while holding it.
    std::expected<Guard, SearchError> lock() {
        Guard g(*this);
        if (poisoned_) return std::unexpected(SearchError::lock());
        return g;
    }

    bool is_poisoned() const noexcept { return poisoned_; }

private:
    std::mutex mutex_;
    std::optional<SearchIndex> index_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace nuvrel::search
