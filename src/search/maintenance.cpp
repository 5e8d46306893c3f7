#include "search/maintenance.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <system_error>

#include "base/expected.hpp"
#include "base/file_stamp.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "pages/page.hpp"
#include "pages/secret.hpp"
#include "pages/walk.hpp"
#include "platform/cpus.hpp"
#include "search/engine.hpp"
#include "search/page_stamp.hpp"

namespace nuvrel::search {
namespace fs = std::filesystem;
namespace log = base::log;

namespace {

// A vault's pages are read (for their order, then for their documents) on up to this many threads,
// each taking at least kDocsPerThread.
constexpr std::size_t kDocThreads = 4;
constexpr std::size_t kDocsPerThread = 1000;

// What the listing's order compares of a page.
struct OrderKey {
    bool pinned = false;
    base::UtcDateTime updated_at;
};

// `make(i)` for each i below n, on up to kDocThreads threads; the first failure is thrown once
// every part is done.
template <typename Make>
void on_doc_threads(std::size_t n, const Make& make) {
    const std::size_t threads = std::clamp<std::size_t>(n / kDocsPerThread, 1, kDocThreads);
    auto part = [&](std::size_t k) {
        for (std::size_t i = n * k / threads; i < n * (k + 1) / threads; ++i) make(i);
    };
    std::vector<std::future<void>> others;
    for (std::size_t k = 1; k < threads; ++k)
        others.push_back(std::async(std::launch::async | std::launch::deferred, part, k));
    part(0);
    std::exception_ptr failed;
    for (auto& f : others) {
        try {
            f.get();
        } catch (...) {
            if (!failed) failed = std::current_exception();
        }
    }
    if (failed) std::rethrow_exception(failed);
}

// Every readable page in the listing's order: pinned first, then the newest change first. The
// pages are read once for their order alone; each document is made where the index's writer asks
// for its run, from the page read again, and let go once written: the vault is never in memory
// whole, neither as pages nor as documents.
class VaultDocuments final : public DocumentSource {
public:
    explicit VaultDocuments(const fs::path& vault_dir) {
        pages::walk_page_files(vault_dir, [&](const pages::WalkedFile& f) { files_.push_back(f); });
        std::vector<std::optional<OrderKey>> keys(files_.size());
        on_doc_threads(files_.size(), [&](std::size_t i) {
            auto text = pages::read_walked_file(files_[i].absolute);
            if (!text) return;
            auto parsed = pages::parse_page_text(*text);
            if (parsed) keys[i] = OrderKey{parsed->meta.pinned, parsed->meta.updated_at};
        });
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i]) order_.push_back(i);
        std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
            if (keys[a]->pinned != keys[b]->pinned) return keys[a]->pinned;
            return keys[a]->updated_at > keys[b]->updated_at;
        });
    }

    std::size_t size() const override { return order_.size(); }

    DocumentRun run(std::size_t at, std::size_t n) const override {
        n = std::min(n, order_.size() - std::min(at, order_.size()));
        std::vector<std::optional<SearchDocument>> made(n);
        on_doc_threads(n, [&](std::size_t k) { made[k] = document(files_[order_[at + k]]); });
        DocumentRun out;
        out.made.reserve(n);
        for (auto& d : made)
            if (d) out.made.push_back(std::move(*d));
        out.docs = out.made;
        return out;
    }

private:
    // None for a page no longer readable.
    static std::optional<SearchDocument> document(const pages::WalkedFile& file) {
        // The stamp before the read: a change during it makes the next catch-up read it again.
        const std::int64_t began = base::file_stamp_clock_ns();
        struct stat st {};
        const bool stamped = ::stat(file.absolute.c_str(), &st) == 0;
        auto text = pages::read_walked_file(file.absolute);
        if (!text) return std::nullopt;
        auto parsed = pages::parse_page_text(*text);
        if (!parsed) return std::nullopt;
        text.reset();
        auto doc =
            pages::build_search_document(pages::Page{std::move(parsed->meta), std::move(parsed->body), file.relative});
        if (stamped) doc.file_stamp = encode_page_stamp(st, began);
        return doc;
    }

    std::vector<pages::WalkedFile> files_;
    std::vector<std::size_t> order_;  // of files_, the readable pages
};

}  // namespace

fs::path search_index_dir(const fs::path& vault_dir) {
    return vault_dir / ".securenotes" / "index";
}

std::expected<void, SearchError> init_search_index(const fs::path& vault_dir, SearchState& state) {
    const fs::path dir = search_index_dir(vault_dir);
    auto opened = open_search_index(dir);
    if (!opened) {
        log::warn(kSearchLogTarget, "Search index corrupted, rebuilding: {}", opened.error().to_string());
        std::error_code ec;
        if (fs::exists(dir, ec)) fs::remove_all(dir, ec);  // a failure shows in the reopening below
        opened = open_search_index(dir);
        NUVREL_CHECK(opened);
        std::optional<VaultDocuments> docs;
        try {
            docs.emplace(vault_dir);
            if (docs->size() > 0) NUVREL_CHECK(replace_all_search_documents(*opened, *docs));
        } catch (const std::exception& e) {
            return std::unexpected(SearchError::index(std::string("failed to list pages for rebuild: ") + e.what()));
        }
        log::info(kSearchLogTarget, "Search index rebuilt with {} pages", docs->size());
    }
    return state.replace_index(std::move(*opened));
}

std::expected<void, SearchError> close_search_index(SearchState& state) {
    // A change sent before the close reaches the index it was made for.
    state.wait_applied();
    return state.replace_index(std::nullopt);
}

namespace {

// The page's change, or none when it has no document.
std::optional<IndexChange> page_change(const pages::Page& page, SearchState& state, std::function<void(int)> done,
                                       bool batched, std::vector<base::UnflushedFile> files = {}) {
    std::optional<SearchDocument> doc;
    try {
        doc = pages::build_search_document(page);
    } catch (...) {
        log::error(kSearchLogTarget, "Search index panicked while indexing '{}' — search may be stale",
                   page.meta.title);
    }
    // No document: the files are flushed all the same before the sender hears of it.
    if (!doc) {
        if (done || !files.empty()) state.submit_flushes(std::move(files), std::move(done));
        return std::nullopt;
    }
    // The page's own file, just written: the next catch-up need not read it again.
    if (!files.empty()) doc->file_stamp = written_page_stamp(files.front().file.fd());
    return IndexChange{page.meta.id, std::move(doc), page.meta.title, batched, std::move(files), std::move(done)};
}

void queue_page(const pages::Page& page, SearchState& state, std::function<void(int)> done, bool batched,
                std::vector<base::UnflushedFile> files = {}) {
    if (auto change = page_change(page, state, std::move(done), batched, std::move(files)))
        state.submit(std::move(*change));
}

}  // namespace

void queue_page_for_index(const pages::Page& page, SearchState& state, std::function<void(int)> done,
                          std::vector<base::UnflushedFile> files) {
    queue_page(page, state, std::move(done), false, std::move(files));
}

void queue_saved_page_for_index(const pages::Page& page, SearchState& state, int written, base::FileHandle replaced) {
    auto change = page_change(page, state, {}, false);
    if (!change) return;
    change->document->file_stamp = written_page_stamp(written);
    change->answered_early = true;
    change->release = std::move(replaced);
    state.submit(std::move(*change));
}

void queue_removal_from_index(std::string_view page_id, SearchState& state, std::function<void(int)> done) {
    state.submit(IndexChange{std::string(page_id), std::nullopt, {}, false, {}, std::move(done)});
}

void refresh_page_in_index(const pages::Page& page, SearchState& state) {
    queue_page_for_index(page, state, {});
    state.wait_applied();
}

void batch_index_pages(std::span<const pages::Page> pages_to_index, SearchState& state) {
    if (pages_to_index.empty()) return;
    queue_pages_for_index(pages_to_index, state);
    state.wait_applied();
}

namespace {

// The index's changes for pages just written, none of them waited for.
std::vector<IndexChange> written_page_changes(std::span<const pages::Page> written, SearchState& state) {
    std::vector<IndexChange> changes;
    changes.reserve(written.size());
    for (const auto& p : written)
        if (auto change = page_change(p, state, {}, true)) {
            change->answered_early = true;
            changes.push_back(std::move(*change));
        }
    return changes;
}

}  // namespace

void queue_pages_for_index(std::span<const pages::Page> pages_to_index, SearchState& state) {
    state.submit(written_page_changes(pages_to_index, state));
}

RunIndexFeed::RunIndexFeed(SearchState& state) : state_(&state), as_written_(platform::usable_cpus() > 1) {}

std::function<void(std::span<const pages::Page>)> RunIndexFeed::on_written() const {
    if (!as_written_) return {};
    return [state = state_](std::span<const pages::Page> written) { queue_pages_for_index(written, *state); };
}

namespace {

// Pages whose bodies are wiped when they go.
struct WipedPages {
    std::vector<pages::Page> pages;
    explicit WipedPages(std::vector<pages::Page>&& taken) : pages(std::move(taken)) {}
    WipedPages(const WipedPages&) = delete;
    WipedPages& operator=(const WipedPages&) = delete;
    ~WipedPages() {
        for (auto& p : pages) base::secure_zero(p.content.data(), p.content.size());
    }
};

}  // namespace

void RunIndexFeed::finish(std::vector<pages::Page>& written) const {
    if (as_written_ || written.empty()) return;
    auto held = std::make_shared<WipedPages>(std::move(written));
    written.clear();
    IndexChange change;
    change.answered_early = true;
    change.make = [held, state = state_] { return written_page_changes(held->pages, *state); };
    state_->submit(std::move(change));
}

void remove_from_search_index(std::string_view page_id, SearchState& state) {
    queue_removal_from_index(page_id, state, {});
    state.wait_applied();
}

std::expected<std::vector<SearchDocument>, SearchError> rebuild_search_index_blocking(const fs::path& vault_dir) {
    try {
        const VaultDocuments docs(vault_dir);
        return docs.run(0, docs.size()).made;
    } catch (const std::exception& e) {
        return std::unexpected(SearchError::index(std::string("failed to list pages: ") + e.what()));
    }
}

std::expected<std::size_t, SearchError> rebuild_search_index(const std::optional<fs::path>& vault_dir,
                                                             SearchState& state) {
    if (!vault_dir) return std::unexpected(SearchError::vault_not_open());
    std::optional<VaultDocuments> docs;
    try {
        // The pages are read for their order on a thread of their own and without the lock; the
        // documents are made as the index is written.
        auto task = std::async(std::launch::async, [dir = *vault_dir] { return VaultDocuments(dir); });
        docs.emplace(task.get());
    } catch (const std::system_error& e) {
        return std::unexpected(SearchError::index(std::string("task join error: ") + e.what()));
    } catch (const std::exception& e) {
        return std::unexpected(SearchError::index(std::string("failed to list pages: ") + e.what()));
    }
    auto guard = state.lock();
    NUVREL_CHECK(guard);
    if (!guard->get()) return std::unexpected(SearchError::vault_not_open());
    try {
        NUVREL_CHECK(replace_all_search_documents(*guard->get(), *docs));
    } catch (const std::exception& e) {
        return std::unexpected(SearchError::index(std::string("failed to list pages: ") + e.what()));
    }
    return docs->size();
}

}  // namespace nuvrel::search
