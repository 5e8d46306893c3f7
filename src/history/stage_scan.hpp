#pragma once
// Staging by the index's stat cache: one walk of the work tree compares each file's metadata
// with its index entry and hands only new, changed and deleted paths to the library. Equivalent
// to stage_all followed by update-all, at a cost that does not grow with unchanged content.
// With a TreeWatch kept between commits, a commit looks only at the paths the system reported
// changed since the last walk, and walks the whole tree again whenever that cannot be trusted.
// The whole tree is walked at open, on any doubt and every 5 minutes (kFullWalkEvery).
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "history/git_error.hpp"

struct git_repository;
struct git_index;

namespace nuvrel::history {

// What a scan handed to the index: paths removed and paths added or refreshed.
struct StagedPaths {
    std::vector<std::string> removed;
    std::vector<std::string> added;
    bool full = false;  // the lists are incomplete: build the tree from the whole index
    // Adding a path took other entries out with it (a file where a folder of that name was, or
    // the other way round): the index changed beyond the two lists.
    bool others_removed = false;
};

// How the changed files go into the index: from their bytes by us where nothing could filter
// them on the way in (no attributes, conversion or filters), else by the library's own add; or
// always by the library's add (the reference).
enum class StageAdds { own, library };

// The watch of one repository's work tree between its commits. Stands only for the index that
// the last stage_changes through it left; whoever changes or reloads the index otherwise resets it.
class TreeWatch {
public:
    TreeWatch();
    ~TreeWatch();
    TreeWatch(const TreeWatch&) = delete;
    TreeWatch& operator=(const TreeWatch&) = delete;

    // Stops watching; the next staging walks the whole tree (and starts watching again).
    void reset();

    enum class Staging { none, full_walk, watched };
    // How the last staging through this watch found its paths.
    Staging last_staging() const;

    struct Impl;

private:
    friend std::expected<StagedPaths, GitError> stage_changes(git_repository*, git_index*, TreeWatch*,
                                                              std::chrono::steady_clock::time_point, StageAdds);
    std::unique_ptr<Impl> impl_;
};

// The whole tree is walked again at least this often, whatever the watch reports.
inline constexpr auto kFullWalkEvery = std::chrono::minutes{5};

std::expected<StagedPaths, GitError> stage_changes(git_repository* repo, git_index* index, TreeWatch* watch = nullptr,
                                                   std::chrono::steady_clock::time_point now = {},
                                                   StageAdds adds = StageAdds::own);

}  // namespace nuvrel::history
