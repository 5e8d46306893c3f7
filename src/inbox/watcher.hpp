#pragma once
// Starting and stopping the inbox: the start makes `.inbox`, imports what waits there, then a
// watcher thread imports every file that is written or moved in until the key lock.
#include <filesystem>
#include <memory>

#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "inbox/inbox_state.hpp"

namespace nuvrel::search {
class SearchState;
}
namespace nuvrel::history {
class GitState;
}

namespace nuvrel::inbox {

// What the imports use; the watcher keeps them alive while it runs.
struct InboxServices {
    std::shared_ptr<search::SearchState> search;
    std::shared_ptr<history::GitState> git;
    std::shared_ptr<base::EventSink> events;  // null: no "pages-changed"
};

// Does nothing while a watcher runs. The key copy is wiped on every path.
void start_inbox_watcher(const std::filesystem::path& vault_dir, base::SecretBytes key, InboxState& state,
                         InboxServices services);

// Lowers the flag and waits until every watcher has ended (hosts that are about to exit).
void stop_inbox_watchers(InboxState& state);

}  // namespace nuvrel::inbox
