#include "history/git_state.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "history/commit.hpp"
#include "history/lock_flush.hpp"
#include "history/log_targets.hpp"
#include "history/restore.hpp"
#include "history/work_tree_files.hpp"
#include "nuvrel_test_build.hpp"
#include "platform/thread_priority.hpp"

namespace nuvrel::history {

namespace {

using Instant = std::chrono::steady_clock::time_point;

struct GitBatch {
    std::optional<std::filesystem::path> vault_path;
    std::optional<std::string> pending_title;
    std::optional<Instant> last_change;
    bool pending = false;
    // Commits under way (worker or flushes); while one runs, the worker and the recording
    // path need not start another.
    int in_flight = 0;
    // The worker's commit of this change failed; it waits for a new change or an explicit flush
    // instead of failing again every pass.
    std::optional<Instant> worker_failed_change;
};

}  // namespace

struct GitState::Shared {
    const base::Clock* clock = nullptr;

    // Remembers a holder that left by an exception, so later users can refuse.
    base::Guarded<GitBatch> batch;

    std::mutex commit_mutex;
    CommitCache commit_cache;  // used under commit_mutex only
    // The vault was opened or closed: the next commit starts from a fresh repository and walk.
    std::atomic<bool> forget_cache{false};
    // What the owner's git was last logged holding; empty once commits went through again.
    std::mutex owner_mutex;
    std::string owner_logged;

    std::atomic<bool> stop{false};
    std::mutex wake_mutex;
    std::condition_variable wake;
};

struct GitStateAccess {
    static GitState::Shared& shared(GitState& s) { return *s.shared_; }
};

namespace {

// An exception that reached an entry point: the batch may be half-updated, so it is poisoned
// and later users are refused, as after a holder that failed inside it.
void fail_batch(GitState::Shared& s, std::string_view where, const std::exception& e) noexcept {
    s.batch.poison();
    try {
        base::log::error(kBatchTarget, "[git] {} failed, the change batch is stopped: {}", where, e.what());
    } catch (...) {
        // Nothing is left to report with when even the log line cannot be built.
    }
}

std::string title_or_default(const GitBatch& b) {
    return b.pending_title ? *b.pending_title : std::string(kDefaultPageTitle);
}

// Drops the kept repository and watch now when no commit runs (the caller may itself hold the
// commit lock), else when the next commit starts.
void forget_commit_cache(GitState::Shared& s) {
    s.forget_cache = true;
    std::unique_lock commit(s.commit_mutex, std::try_to_lock);
    if (commit.owns_lock() && s.forget_cache.exchange(false)) s.commit_cache.clear();
}

// Under the commit lock, before a commit.
void take_forget_request(GitState::Shared& s) {
    if (s.forget_cache.exchange(false)) s.commit_cache.clear();
}

bool held_by_owner(const CommitResult& r) {
    return !r && r.error().kind == GitError::Kind::OwnerGit;
}

// The owner's git holding the repository is logged when it starts holding it and when it lets
// go, not at every try in between.
void note_owner_git(GitState::Shared& s, const CommitResult& r) {
    std::lock_guard g(s.owner_mutex);
    if (held_by_owner(r)) {
        if (s.owner_logged == r.error().text) return;
        s.owner_logged = r.error().text;
        base::log::warn(kBatchTarget, "[git] {}", s.owner_logged);
    } else if (r && !s.owner_logged.empty()) {
        s.owner_logged.clear();
        base::log::info(kBatchTarget, "[git] the owner's git let go of the repository; commits go on");
    }
}

CommitResult commit_under_lock(GitState::Shared& s, const std::filesystem::path& vault, std::string_view title) {
    try {
        take_forget_request(s);
        CommitResult r = commit_all(vault, title, *s.clock, &s.commit_cache);
        note_owner_git(s, r);
        return r;
    } catch (const std::exception& e) {
        return std::unexpected(GitError::message(e.what()));
    }
}

// Commits under the commit lock. Exceptions (allocation) become a message, never escape.
CommitResult locked_commit(GitState::Shared& s, const std::filesystem::path& vault, const std::string& title) {
    std::lock_guard commit(s.commit_mutex);
    return commit_under_lock(s, vault, title);
}

// After a commit attempt of the change recorded at `change`: the batch becomes idle only when
// the commit succeeded and no newer change arrived meanwhile; a failed commit stays pending, and
// one the owner's git held back is tried again by the worker's next pass.
void settle(GitState::Shared& s, Instant change, bool ok, bool by_worker, bool clear_last_change) {
    auto g = s.batch.lock();
    if (!g) return;
    GitBatch& b = **g;
    if (b.in_flight > 0) --b.in_flight;
    const bool same_change = b.last_change && *b.last_change == change;
    if (!same_change) return;  // a newer record owns the batch now
    if (ok) {
        b.pending = false;
        b.worker_failed_change.reset();
        if (clear_last_change) b.last_change.reset();
    } else if (by_worker) {
        b.worker_failed_change = change;
    }
}

void batch_pass(GitState::Shared& s);

void worker_loop(std::shared_ptr<GitState::Shared> s, std::chrono::milliseconds interval) {
    pthread_setname_np(pthread_self(), "git-batch-flush");
    platform::make_thread_write_behind();
    while (!s->stop.load()) {
        {
            std::unique_lock lk(s->wake_mutex);
            s->wake.wait_for(lk, interval, [&] { return s->stop.load(); });
        }
        if (s->stop.load()) break;
        try {
            batch_pass(*s);
        } catch (const std::exception& e) {
            fail_batch(*s, "the idle flush", e);
        }
    }
}

void batch_pass(GitState::Shared& s) {
    std::filesystem::path vault;
    std::string title;
    Instant change{};
    {
        auto g = s.batch.lock();
        if (!g) return;
        GitBatch& b = **g;
        const Instant now = s.clock->steady_now();
        const bool quiet = b.last_change && now >= *b.last_change && now - *b.last_change >= kQuietPeriod;
        if (!b.pending || b.in_flight > 0 || !quiet || !b.vault_path) return;
        if (b.worker_failed_change && *b.worker_failed_change == *b.last_change) return;
        vault = *b.vault_path;
        title = title_or_default(b);
        change = *b.last_change;
        ++b.in_flight;
    }
    CommitResult r = locked_commit(s, vault, title);
    const bool held = held_by_owner(r);
    if (!r && !held) base::log::warn(kBatchTarget, "[git-batch] idle flush failed: {}", r.error().display());
    settle(s, change, r.has_value(), /*by_worker=*/!held, /*clear_last_change=*/false);
}

}  // namespace

GitState::GitState() : GitState(GitStateOptions{}) {}

GitState::GitState(GitStateOptions options) : shared_(std::make_shared<Shared>()) {
    shared_->clock = options.clock ? options.clock : &base::system_clock();
    if (!options.start_worker) return;
    try {
        worker_ = std::thread(worker_loop, shared_, options.pass_interval);
    } catch (const std::system_error& e) {
        // The batch itself is sound: without the worker, changes are still committed by the other flushes.
        base::log::warn(kBatchTarget, "[git] the idle-flush worker did not start: {}", e.what());
    }
}

GitState::~GitState() {
    {
        std::lock_guard lk(shared_->wake_mutex);
        shared_->stop = true;
    }
    shared_->wake.notify_all();
    if (worker_.joinable()) worker_.join();
}

const base::Clock& GitState::clock() const {
    return *shared_->clock;
}

std::expected<std::optional<std::string>, GitError> GitState::commit_locked(const std::filesystem::path& vault,
                                                                            std::string_view title) {
    return commit_under_lock(*shared_, vault, title);
}

void GitState::forget_open_repository() {
    shared_->commit_cache.clear();
}

TreeWatch::Staging GitState::last_staging() const {
    return shared_->commit_cache.last_staging();
}

std::unique_lock<std::mutex> GitState::lock_commits() {
    std::unique_lock lock(shared_->commit_mutex);
    // Whoever holds the lock may read the index file: it is in place first.
    shared_->commit_cache.settle_index_file();
    return lock;
}

std::optional<GitState::BatchView> GitState::view_batch() const {
    auto g = shared_->batch.lock();
    if (!g) return std::nullopt;
    const GitBatch& b = **g;
    return BatchView{b.vault_path, b.pending_title, b.pending};
}

#ifdef NUVREL_TEST_BUILD
void GitState::poison_batch_for_test() {
    shared_->batch.poison();
}

CommitCache& GitState::commit_cache_for_test() {
    return shared_->commit_cache;
}
#endif

static CommitResult record_git_change_impl(GitState& state, std::string_view title) {
    auto& s = GitStateAccess::shared(state);
    std::filesystem::path vault;
    std::string earlier_title;
    bool commit_earlier = false;
    {
        auto g = s.batch.lock();
        if (!g) return std::unexpected(GitError::lock());
        GitBatch& b = **g;
        const Instant now = s.clock->steady_now();
        commit_earlier = b.pending && b.in_flight == 0 && b.last_change && now > *b.last_change &&
                         now - *b.last_change > kQuietPeriod;
        if (commit_earlier) {
            if (!b.vault_path) return std::unexpected(GitError::vault_not_open());
            vault = *b.vault_path;
            earlier_title = title_or_default(b);
        }
        b.pending_title = std::string(title);
        b.last_change = now;
        b.pending = true;
        b.worker_failed_change.reset();
    }
    if (!commit_earlier) return std::optional<std::string>{};
    // The new change stays pending: its own commit comes later (and often finds nothing left).
    return locked_commit(s, vault, earlier_title);
}

// `idle`: what to do when nothing is pending. The explicit commit then still commits the vault
// as it is on disk: pages a killed process wrote without recording them, or an index it left
// older than HEAD, are in no batch.
enum class WhenIdle { nothing, commit_on_disk };

static CommitResult flush_git_batch_impl(GitState& state, WhenIdle idle) {
    auto& s = GitStateAccess::shared(state);
    std::filesystem::path vault;
    std::string title;
    std::optional<Instant> change;
    {
        auto g = s.batch.lock();
        if (!g) return std::unexpected(GitError::lock());
        GitBatch& b = **g;
        if (b.pending) {
            if (!b.vault_path) return std::unexpected(GitError::vault_not_open());
            vault = *b.vault_path;
            title = title_or_default(b);
            if (!b.last_change) b.last_change = s.clock->steady_now();
            change = *b.last_change;
            ++b.in_flight;
        } else {
            if (idle == WhenIdle::nothing || !b.vault_path) return std::optional<std::string>{};
            // The title last recorded was committed already.
            vault = *b.vault_path;
            title = kDefaultPageTitle;
        }
    }
    CommitResult r = locked_commit(s, vault, title);
    if (change) settle(s, *change, r.has_value(), /*by_worker=*/false, /*clear_last_change=*/true);
    return r;
}

// An exception (only allocation can throw here) never leaves the module; it is logged and
// poisons the batch, as a crashed holder would.
static CommitResult flush_guarded(GitState& state, WhenIdle idle) {
    try {
        return flush_git_batch_impl(state, idle);
    } catch (const std::exception& e) {
        fail_batch(GitStateAccess::shared(state), "the flush", e);
        return std::unexpected(GitError::lock());
    }
}

static void set_git_vault_path_impl(GitState& state, const std::filesystem::path& vault) {
    auto& s = GitStateAccess::shared(state);
    auto g = s.batch.lock();
    if (!g) return;
    (*g)->vault_path = vault;
}

static void open_git_history_impl(const std::filesystem::path& vault, GitState& state) {
    undo_interrupted_reset(vault);
    // Before anything can write: what a killed sync checkout left is told from later edits now.
    undo_interrupted_checkout(vault);
    set_git_vault_path(state, vault);
    // The folder may have changed while it was closed, or a killed process left it half
    // committed: the first commit walks it whole, against the index on disk, and starts watching it.
    forget_commit_cache(GitStateAccess::shared(state));
}

CommitResult git_commit(GitState& state, const std::optional<std::filesystem::path>& vault_path) {
    if (!vault_path) return std::unexpected(GitError::vault_not_open());
    return flush_guarded(state, WhenIdle::commit_on_disk);
}

// The key lock's flush (declared in history/lock_flush.hpp); it needs the batch itself.
static void flush_git_batch_on_lock_impl(GitState& state) {
    auto& s = GitStateAccess::shared(state);
    std::optional<std::filesystem::path> vault;
    std::optional<std::string> title;
    {
        auto g = s.batch.lock();
        if (!g) return;
        GitBatch& b = **g;
        if (b.pending && b.vault_path && b.pending_title) {
            vault = b.vault_path;
            title = b.pending_title;
        }
        b.vault_path.reset();
        b.pending_title.reset();
        b.last_change.reset();
        b.pending = false;
        b.worker_failed_change.reset();
    }
    if (vault) {
        CommitResult r = locked_commit(s, *vault, *title);
        if (!r) base::log::warn(kBatchTarget, "[git-batch] flush at key lock failed: {}", r.error().display());
    }
    // A closed vault is not watched.
    forget_commit_cache(s);
}

// The public entry points: an exception (only allocation can throw here) never leaves the
// module; it is logged and poisons the batch, as a crashed holder would.
CommitResult record_git_change(GitState& state, std::string_view title) {
    try {
        return record_git_change_impl(state, title);
    } catch (const std::exception& e) {
        fail_batch(GitStateAccess::shared(state), "recording a change", e);
        return std::unexpected(GitError::lock());
    }
}

CommitResult flush_git_batch(GitState& state) {
    return flush_guarded(state, WhenIdle::nothing);
}

void set_git_vault_path(GitState& state, const std::filesystem::path& vault) {
    try {
        set_git_vault_path_impl(state, vault);
    } catch (const std::exception& e) {
        fail_batch(GitStateAccess::shared(state), "setting the vault folder", e);
    }
}

void run_git_batch_pass(GitState& state) {
    try {
        batch_pass(GitStateAccess::shared(state));
    } catch (const std::exception& e) {
        fail_batch(GitStateAccess::shared(state), "the idle flush", e);
    }
}

void open_git_history(const std::filesystem::path& vault, GitState& state) {
    try {
        open_git_history_impl(vault, state);
    } catch (const std::exception& e) {
        fail_batch(GitStateAccess::shared(state), "opening the history", e);
    }
}

void flush_git_batch_on_lock(GitState& state) {
    try {
        flush_git_batch_on_lock_impl(state);
    } catch (const std::exception& e) {
        fail_batch(GitStateAccess::shared(state), "the flush at key lock", e);
    }
}

}  // namespace nuvrel::history
