#pragma once
// The open full-text index of a vault (folder .securenotes/index). The engine stays behind
// this interface; every write opens its own writer, commits and closes it.
//
// Form 4 in meta.json, in blocks of 16 KiB: the whole stored record, body included, as one
// uncompressed value, and the record without the body as the document data. An index of
// another form is rebuilt at open.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/search_document.hpp"
#include "search/search_error.hpp"

namespace nuvrel::search {

class SearchIndex {
public:
    struct Impl;

    explicit SearchIndex(std::unique_ptr<Impl> impl);
    SearchIndex(SearchIndex&&) noexcept;
    SearchIndex& operator=(SearchIndex&&) noexcept;
    ~SearchIndex();

    const std::filesystem::path& folder() const noexcept;
    Impl& impl() noexcept { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The marker file whose presence means an index exists in the folder.
inline constexpr std::string_view kIndexMarker = "meta.json";
// Left by a write that could not be made: the index missed a change, and the next open
// rebuilds it from the pages.
inline constexpr std::string_view kStaleMarker = "stale";

// Test builds only: replaces the bounded wait for a writer lock held elsewhere; called with the
// attempt number each time the lock is found taken: true tries again, false gives up. Empty
// restores the wait.
void set_writer_wait_hook(std::function<bool(unsigned)> hook);

// Opens the index in the folder, or creates a new one there when the marker is absent.
std::expected<SearchIndex, SearchError> open_search_index(const std::filesystem::path& folder);

// Replaces the page's document (all documents with its page_id go, the new one comes in).
std::expected<void, SearchError> index_page_document(SearchIndex& index, const SearchDocument& doc);

// Replaces the documents of many pages in one commit.
std::expected<void, SearchError> index_page_documents(SearchIndex& index, std::span<const SearchDocument> docs);

// A run of a DocumentSource's documents, in its order.
struct DocumentRun {
    std::vector<SearchDocument> made;      // the documents made for the run, where the source makes them
    std::span<const SearchDocument> docs;  // in `made`, or in what the source holds
};

// The documents a replacement takes, in their order, made a run at a time where the writer needs
// them, so that they need never all be in memory at once.
class DocumentSource {
public:
    virtual ~DocumentSource() = default;
    // How many there are; a run may hold fewer than asked (a page gone since it was counted).
    virtual std::size_t size() const = 0;
    // The documents [at, at + n) of the order; asked from several threads at once, in any order.
    virtual DocumentRun run(std::size_t at, std::size_t n) const = 0;
};

// Empties the index and fills it with the documents, in one commit.
std::expected<void, SearchError> replace_all_search_documents(SearchIndex& index, std::span<const SearchDocument> docs);
std::expected<void, SearchError> replace_all_search_documents(SearchIndex& index, const DocumentSource& docs);

// Removes every document of the page.
std::expected<void, SearchError> remove_page_from_index(SearchIndex& index, std::string_view page_id);

// What the committed index holds of each page: read through a reader of its own, so without the
// state's lock. `file_stamp` is the document's (empty: unknown).
struct IndexedPage {
    std::string page_id;
    std::string path;
    std::string file_stamp;
};
std::expected<std::vector<IndexedPage>, SearchError> indexed_pages(const std::filesystem::path& folder);

// The vault-relative path of the page's document; none when the index holds none.
std::optional<std::string> indexed_page_path(SearchIndex& index, std::string_view page_id);

// Number of documents in the committed index.
std::expected<std::size_t, SearchError> document_count(SearchIndex& index);

}  // namespace nuvrel::search
