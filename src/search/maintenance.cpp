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

// A vault's documents are made on up to this many threads, each taking at least kDocsPerThread.
constexpr std::size_t kDocThreads = 4;
constexpr std::size_t kDocsPerThread = 1000;

// What the listing's order compares of a page.
struct OrderKey {
    bool pinned = false;
    base::UtcDateTime updated_at;
};

// Every readable page in the listing's order: pinned first, then the newest change first. Each page
// becomes its document as soon as it is read and is let go: the vault is in memory once, as
// documents, not also as pages.
std::vector<SearchDocument> documents_of_vault(const fs::path& vault_dir) {
    std::vector<pages::WalkedFile> files;
    pages::walk_page_files(vault_dir, [&](const pages::WalkedFile& f) { files.push_back(f); });
    std::vector<std::optional<SearchDocument>> made(files.size());
    std::vector<OrderKey> keys(files.size());
    const std::size_t threads = std::clamp<std::size_t>(files.size() / kDocsPerThread, 1, kDocThreads);
    auto make = [&](std::size_t part) {
        const std::size_t from = files.size() * part / threads, to = files.size() * (part + 1) / threads;
        for (std::size_t i = from; i < to; ++i) {
            // The stamp before the read: a change during it makes the next catch-up read it again.
            const std::int64_t began = base::file_stamp_clock_ns();
            struct stat st {};
            const bool stamped = ::stat(files[i].absolute.c_str(), &st) == 0;
            auto text = pages::read_walked_file(files[i].absolute);
            if (!text) continue;
            auto parsed = pages::parse_page_text(*text);
            if (!parsed) continue;
            text.reset();
            keys[i] = {parsed->meta.pinned, parsed->meta.updated_at};
            made[i] = pages::build_search_document(
                pages::Page{std::move(parsed->meta), std::move(parsed->body), std::move(files[i].relative)});
            if (stamped) made[i]->file_stamp = encode_page_stamp(st, began);
        }
    };
    std::vector<std::future<void>> others;
    for (std::size_t part = 1; part < threads; ++part)
        others.push_back(std::async(std::launch::async | std::launch::deferred, make, part));
    make(0);
    // Every part is waited for before a failure of one goes on.
    std::exception_ptr failed;
    for (auto& f : others) {
        try {
            f.get();
        } catch (...) {
            if (!failed) failed = std::current_exception();
        }
    }
    if (failed) std::rethrow_exception(failed);
    std::vector<std::size_t> order;
    order.reserve(made.size());
    for (std::size_t i = 0; i < made.size(); ++i)
        if (made[i]) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (keys[a].pinned != keys[b].pinned) return keys[a].pinned;
        return keys[a].updated_at > keys[b].updated_at;
    });
    std::vector<SearchDocument> docs;
    docs.reserve(order.size());
    for (auto i : order) docs.push_back(std::move(*made[i]));
    return docs;
}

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
        std::vector<SearchDocument> docs;
        try {
            docs = documents_of_vault(vault_dir);
        } catch (const std::exception& e) {
            return std::unexpected(SearchError::index(std::string("failed to list pages for rebuild: ") + e.what()));
        }
        if (!docs.empty()) NUVREL_CHECK(replace_all_search_documents(*opened, docs));
        log::info(kSearchLogTarget, "Search index rebuilt with {} pages", docs.size());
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

void queue_pages_for_index(std::span<const pages::Page> pages_to_index, SearchState& state) {
    std::vector<IndexChange> changes;
    changes.reserve(pages_to_index.size());
    for (const auto& p : pages_to_index)
        if (auto change = page_change(p, state, {}, true)) {
            change->answered_early = true;
            changes.push_back(std::move(*change));
        }
    state.submit(std::move(changes));
}

RunIndexFeed::RunIndexFeed(SearchState& state) : state_(&state), as_written_(platform::usable_cpus() > 1) {}

std::function<void(std::span<const pages::Page>)> RunIndexFeed::on_written() const {
    if (!as_written_) return {};
    return [state = state_](std::span<const pages::Page> written) { queue_pages_for_index(written, *state); };
}

void RunIndexFeed::finish(std::span<const pages::Page> written) const {
    if (!as_written_) queue_pages_for_index(written, *state_);
}

void remove_from_search_index(std::string_view page_id, SearchState& state) {
    queue_removal_from_index(page_id, state, {});
    state.wait_applied();
}

std::expected<std::vector<SearchDocument>, SearchError> rebuild_search_index_blocking(const fs::path& vault_dir) {
    try {
        return documents_of_vault(vault_dir);
    } catch (const std::exception& e) {
        return std::unexpected(SearchError::index(std::string("failed to list pages: ") + e.what()));
    }
}

std::expected<std::size_t, SearchError> rebuild_search_index(const std::optional<fs::path>& vault_dir,
                                                             SearchState& state) {
    if (!vault_dir) return std::unexpected(SearchError::vault_not_open());
    std::expected<std::vector<SearchDocument>, SearchError> docs;
    try {
        // The page reading runs on its own thread and without the lock.
        auto task = std::async(std::launch::async, [dir = *vault_dir] { return rebuild_search_index_blocking(dir); });
        docs = task.get();
    } catch (const std::exception& e) {
        return std::unexpected(SearchError::index(std::string("task join error: ") + e.what()));
    }
    NUVREL_CHECK(docs);
    auto guard = state.lock();
    NUVREL_CHECK(guard);
    if (!guard->get()) return std::unexpected(SearchError::vault_not_open());
    NUVREL_CHECK(replace_all_search_documents(*guard->get(), *docs));
    return docs->size();
}

}  // namespace nuvrel::search
