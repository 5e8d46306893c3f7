#pragma once
// The history's part of the key lock: the pending change is committed at once and the batch
// forgets the vault, so nothing more is committed until the next unlock points it at a folder.
#include "history/git_state.hpp"

namespace nuvrel::history {

// Skips its work when the batch lock is poisoned; a failed commit is ignored (and logged).
void flush_git_batch_on_lock(GitState& state);

}  // namespace nuvrel::history
