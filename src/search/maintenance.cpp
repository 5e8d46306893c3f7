#include "search/maintenance.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "pages/listing.hpp"
#include "pages/secret.hpp"
#include "search/engine.hpp"

namespace nuvrel::search {
namespace fs = std::filesystem;
namespace log = base::log;

namespace {

// A vault's documents are made on up to this many threads, each taking at least kDocsPerThread.
constexpr std::size_t kDocThreads = 4;
constexpr std::size_t kDocsPerThread = 1000;

// Every readable page in the listing's order: pinned first, then the newest change first.
std::vector<SearchDocument> documents_of_vault(const fs::path& vault_dir) {
    std::vector<pages::Page> all = pages::load_all_pages(vault_dir);
    // Sorted by address: a page is costly to move.
    std::vector<const pages::Page*> order;
    order.reserve(all.size());
    for (const auto& p : all) order.push_back(&p);
    std::stable_sort(order.begin(), order.end(), [](const pages::Page* a, const pages::Page* b) {
        if (a->meta.pinned != b->meta.pinned) return a->meta.pinned;
        return a->meta.updated_at > b->meta.updated_at;
    });
    std::vector<SearchDocument> docs(order.size());
    const std::size_t threads = std::clamp<std::size_t>(order.size() / kDocsPerThread, 1, kDocThreads);
    auto make = [&](std::size_t part) {
        const std::size_t from = order.size() * part / threads, to = order.size() * (part + 1) / threads;
        for (std::size_t i = from; i < to; ++i) docs[i] = pages::build_search_document(*order[i]);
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
    auto guard = state.lock();
    NUVREL_CHECK(guard);
    guard->get() = std::move(*opened);
    return {};
}

std::expected<void, SearchError> close_search_index(SearchState& state) {
    auto guard = state.lock();
    NUVREL_CHECK(guard);
    guard->get().reset();
    return {};
}

void refresh_page_in_index(const pages::Page& page, SearchState& state) {
    auto guard = state.lock();
    if (!guard || !guard->get()) return;
    try {
        auto r = index_page_document(*guard->get(), pages::build_search_document(page));
        if (!r)
            log::error(kSearchLogTarget, "Search index update failed for '{}': {}", page.meta.title,
                       r.error().to_string());
    } catch (...) {
        log::error(kSearchLogTarget, "Search index panicked while indexing '{}' — search may be stale",
                   page.meta.title);
    }
}

void batch_index_pages(std::span<const pages::Page> pages_to_index, SearchState& state) {
    auto guard = state.lock();
    if (!guard || !guard->get() || pages_to_index.empty()) return;
    try {
        std::vector<SearchDocument> docs;
        docs.reserve(pages_to_index.size());
        for (const auto& p : pages_to_index) docs.push_back(pages::build_search_document(p));
        if (auto r = index_page_documents(*guard->get(), docs); !r)
            log::error(kSearchLogTarget, "Search batch index failed: {}", r.error().to_string());
    } catch (...) {
        log::error(kSearchLogTarget, "Search batch index panicked — search may be stale");
    }
}

void remove_from_search_index(std::string_view page_id, SearchState& state) {
    auto guard = state.lock();
    if (!guard || !guard->get()) return;
    if (auto r = remove_page_from_index(*guard->get(), page_id); !r)
        log::error(kSearchLogTarget, "Search index remove failed for page {}: {}", page_id, r.error().to_string());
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
