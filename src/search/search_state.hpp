#pragma once
// The managed state of the open index: empty while no vault is open. Every search and every
// write on the index runs while holding its lock; a holder that fails by an exception leaves
// the lock poisoned, and later users get SearchError Lock.
#include <expected>
#include <optional>
#include <utility>

#include "base/guarded.hpp"
#include "search/engine.hpp"
#include "search/search_error.hpp"

namespace nuvrel::search {

class SearchState {
public:
    using Guard = base::Guarded<std::optional<SearchIndex>>::Guard;

    // The lock, or SearchError Lock when a former holder failed while holding it.
    std::expected<Guard, SearchError> lock() {
        auto g = index_.lock();
        if (!g) return std::unexpected(SearchError::lock());
        return std::move(*g);
    }

    bool is_poisoned() const { return index_.is_poisoned(); }

private:
    base::Guarded<std::optional<SearchIndex>> index_;
};

}  // namespace nuvrel::search
