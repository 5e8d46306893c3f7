#pragma once
// The managed state of the version history: the pending change batch, the lock that keeps
// commits from overlapping, and the worker that commits once the vault has been quiet.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.hpp"
#include "history/git_error.hpp"
#include "history/stage_scan.hpp"

namespace nuvrel::history {

class CommitCache;

inline constexpr std::string_view kDefaultPageTitle = "Untitled";  // default_page_title
inline constexpr auto kQuietPeriod = std::chrono::seconds{5};
inline constexpr auto kWorkerPass = std::chrono::milliseconds{500};

struct GitStateOptions {
    const base::Clock* clock = nullptr;  // null: the system clocks
    bool start_worker = true;
    std::chrono::milliseconds pass_interval = kWorkerPass;  // real time between two worker passes
};

class GitState {
public:
    GitState();
    explicit GitState(GitStateOptions options);
    ~GitState();  // stops the worker and waits for its pass to end
    GitState(const GitState&) = delete;
    GitState& operator=(const GitState&) = delete;

    const base::Clock& clock() const;

    // Held for the whole of a commit by every user of the history (resets and scrubs too).
    std::unique_lock<std::mutex> lock_commits();

    // commit_all for callers that hold lock_commits(): reuses the open repository between commits.
    std::expected<std::optional<std::string>, GitError> commit_locked(const std::filesystem::path& vault,
                                                                      std::string_view title);
    // For callers that hold lock_commits() and rewrote the repository underneath: the next
    // commit opens it afresh.
    void forget_open_repository();

    // For callers that hold lock_commits(): how the last commit found what changed.
    TreeWatch::Staging last_staging() const;

    // A snapshot of the batch, for diagnostics and tests.
    struct BatchView {
        std::optional<std::filesystem::path> vault_path;
        std::optional<std::string> pending_title;
        bool pending = false;
    };
    std::optional<BatchView> view_batch() const;  // none when the batch lock is poisoned

    // Test builds only: marks the batch lock as left behind by a crashed holder.
    void poison_batch_for_test();
    // Test builds only: the commit cache, for callers that hold lock_commits().
    CommitCache& commit_cache_for_test();

    struct Shared;

private:
    friend struct GitStateAccess;
    std::shared_ptr<Shared> shared_;
    std::thread worker_;
};

using CommitResult = std::expected<std::optional<std::string>, GitError>;

// Records a page change. Commits the earlier change first when it has been waiting for more
// than the quiet period; otherwise nothing is committed now.
CommitResult record_git_change(GitState& state, std::string_view title);

// Commits the pending change now (none when nothing is pending or nothing changed on disk).
CommitResult flush_git_batch(GitState& state);

// Points the batching at the open vault's folder; the pending change is kept.
void set_git_vault_path(GitState& state, const std::filesystem::path& vault);

// One pass of the worker: commits the pending change when the vault has been quiet for the
// quiet period. The worker thread runs this every pass interval.
void run_git_batch_pass(GitState& state);

// Run whenever a vault is opened: undoes an interrupted history reset (".git.old" back to
// ".git" when ".git" is missing) and resolves an interrupted sync checkout (history/
// work_tree_files.hpp), then points the batching at the folder. The next commit walks the whole
// folder against the index file. Every commit first removes the lock files nobody can hold and
// waits while the owner's git holds the repository (history/owner_git.hpp): the change stays
// pending, and the worker tries again at each pass. Never fails.
void open_git_history(const std::filesystem::path& vault, GitState& state);

// Body of the desktop command that commits the pending change at once; with nothing pending it
// still commits what is on disk and not yet in HEAD (titled "Untitled"), and puts right an index
// file a killed process left behind. Walks the whole tree only as the first commit after the
// vault was opened; later, what the watch reported.
CommitResult git_commit(GitState& state, const std::optional<std::filesystem::path>& vault_path);

}  // namespace nuvrel::history
