#pragma once
// Keeping the index in step with the page files: opening (and rebuilding) it when a vault
// becomes available, following page changes, and the full rebuild command. Except for the
// initialisation and the rebuild command these never fail towards their callers: a page
// change is not refused because the index could not follow it; the problem is logged.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pages/page.hpp"
#include "search/search_document.hpp"
#include "search/search_error.hpp"
#include "search/search_state.hpp"

namespace nuvrel::search {

inline constexpr std::string_view kSearchLogTarget = "nuvrel_lib::commands::search";

// <vault>/.securenotes/index
std::filesystem::path search_index_dir(const std::filesystem::path& vault_dir);

// Opens the vault's index into the state; an index that cannot be opened is deleted,
// created anew and filled from the pages ("Search index corrupted, rebuilding: …").
std::expected<void, SearchError> init_search_index(const std::filesystem::path& vault_dir, SearchState& state);

// Starts the open index's catch-up with the page files, at the lowest priority, on the state's
// catch-up thread: each page file whose stamp (size, modification time, inode) differs from the
// one its document keeps is indexed again, a new one indexed, a gone one's document removed;
// what changed meanwhile is left to its own change. The next open or close of the index stops it.
void start_index_catch_up(const std::filesystem::path& vault_dir, SearchState& state);

// Empties the state at key lock; the folder stays on disk and is reopened at the next
// unlock. A poisoned lock gives Lock and leaves the state as it is.
std::expected<void, SearchError> close_search_index(SearchState& state);

// Queues the page's new document for the state's writer thread, which commits it with the other
// changes queued meanwhile; `done` runs on that thread afterwards (also when no index is open)
// with 0. With `files`, they are flushed with every other write's at hand and `done` runs on the
// flusher thread once they are, with 0 or the errno of the first failed flush, not waiting for
// the commit: a search taken after it waits for the change instead.
void queue_page_for_index(const pages::Page& page, SearchState& state, std::function<void(int flush_error)> done,
                          std::vector<base::UnflushedFile> files = {});
// The same for a saved page whose sender is answered without waiting: a search made after the
// call waits for the change instead, and `replaced`, the file the save wrote over, is closed on
// the writer thread (its blocks are freed there, not in the save). `written` is the page's new
// file, open: its stamp goes with the document.
void queue_saved_page_for_index(const pages::Page& page, SearchState& state, int written, base::FileHandle replaced);
// The same for the removal of a page's documents.
void queue_removal_from_index(std::string_view page_id, SearchState& state, std::function<void(int flush_error)> done);

// Re-indexes one page and returns once it is committed; does nothing while no index is open.
void refresh_page_in_index(const pages::Page& page, SearchState& state);

// Re-indexes many pages, in one commit when nothing else is queued; does nothing while no index
// is open.
void batch_index_pages(std::span<const pages::Page> pages, SearchState& state);
// batch_index_pages without waiting: the writer commits them with what else is queued meanwhile
// (SearchState::wait_applied waits for them), and a search made after the call waits for them.
void queue_pages_for_index(std::span<const pages::Page> pages, SearchState& state);

// The pages of a long run of writes, queued for the index: batch by batch as they are written
// where another processor can index them meanwhile, else all at once after the run, their
// documents made on the index's writer thread, so the index never takes the run's only
// processor before the run answers. A search after `finish` waits for them.
class RunIndexFeed {
public:
    explicit RunIndexFeed(SearchState& state);
    // For the run to call with each batch written; empty when the pages wait for `finish`.
    std::function<void(std::span<const pages::Page>)> on_written() const;
    // Every page the run wrote, those handed on already included. The pages it still has to
    // queue are moved out of `written`; their bodies are wiped once their documents are made.
    void finish(std::vector<pages::Page>& written) const;

private:
    SearchState* state_;
    bool as_written_;
};

// Removes the page's documents; does nothing while no index is open.
void remove_from_search_index(std::string_view page_id, SearchState& state);

// The document of every readable page of the vault, in listing order. Runs without the lock.
std::expected<std::vector<SearchDocument>, SearchError> rebuild_search_index_blocking(
    const std::filesystem::path& vault_dir);

// The desktop command: reads every page for its order on a worker thread, then replaces the whole
// index, its documents made run by run as the index's writer takes them.
// `vault_dir` is the open vault's folder, absent when no vault is open. Answers the number
// of pages written.
std::expected<std::size_t, SearchError> rebuild_search_index(const std::optional<std::filesystem::path>& vault_dir,
                                                             SearchState& state);

}  // namespace nuvrel::search
