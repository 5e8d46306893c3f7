#pragma once
// Staging by the index's stat cache: one walk of the work tree compares each file's metadata
// with its index entry and hands only new, changed and deleted paths to the library. Equivalent
// to stage_all followed by update-all, at a cost that does not grow with unchanged content.
#include <expected>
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
};

std::expected<StagedPaths, GitError> stage_changes(git_repository* repo, git_index* index);

}  // namespace nuvrel::history
