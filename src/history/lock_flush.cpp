/*
 * Peeks at the batch first, then hands the commit to flush_git_batch, whose failure ends here as a
 * warning.
 */
#include "history/lock_flush.hpp"

#include "base/log.hpp"

namespace nuvrel::history {

void flush_git_batch_on_lock(GitState& state) {
    auto view = state.view_batch();
    if (!view) return;  // poisoned batch lock: nothing to take
    // A pending change lacking its folder or title is skipped without a log line.
    if (!view->pending || !view->vault_path || !view->pending_title) return;
    if (auto r = flush_git_batch(state); !r)
        base::log::warn("nuvrel_lib::git::batch", "[git-batch] flush at key lock failed: {}", r.error().display());
}

}  // namespace nuvrel::history
