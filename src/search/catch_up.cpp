// The index's catch-up at open: every page file whose stamp differs from the one its document
// keeps is read and indexed again, a new file indexed, a gone one's document removed. A page the
// index saw last as it is costs one stat.
#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <string_view>
#include <unordered_map>

#include "base/file_stamp.hpp"
#include "base/log.hpp"
#include "pages/page.hpp"
#include "pages/secret.hpp"
#include "pages/walk.hpp"
#include "platform/thread_priority.hpp"
#include "search/engine.hpp"
#include "search/maintenance.hpp"
#include "search/page_stamp.hpp"

namespace nuvrel::search {
namespace fs = std::filesystem;
namespace log = base::log;

namespace {

// Pages read and handed to the writer at a time: the memory stays small and a stop comes soon.
constexpr std::size_t kCatchUpRun = 128;

// A file the index does not know as it is now, and the page the index holds at its path, if any.
struct Stale {
    std::string relative;
    fs::path absolute;
    std::string indexed_id;
};

// The changes applied, counted on the writer thread.
struct Applied {
    std::atomic<std::size_t> indexed{0};
    std::atomic<std::size_t> removed{0};
};

// The removal of a page's document, while the index still holds it at `relative` and the file
// there is what the catch-up saw: `seen`, or none at all.
IndexChange removal(SearchState& state, std::uint64_t generation, Applied& applied, std::string id,
                    std::string relative, fs::path absolute, std::optional<PageStamp> seen) {
    IndexChange change{std::move(id), std::nullopt, {}, true, {}, {}};
    change.still_current = [&state, generation, &applied, relative = std::move(relative),
                            absolute = std::move(absolute), seen, id = change.page_id](SearchIndex& index) {
        const bool current = state.generation() == generation && indexed_page_path(index, id) == relative &&
                             page_stamp(absolute) == seen;
        if (current) ++applied.removed;
        return current;
    };
    return change;
}

void catch_up(const fs::path& vault_dir, SearchState& state, std::uint64_t generation, const std::stop_token& stop) {
    platform::make_thread_idle();
    auto indexed = indexed_pages(search_index_dir(vault_dir));
    if (!indexed) {
        log::warn(kSearchLogTarget, "Search index catch-up failed: {}", indexed.error().to_string());
        return;
    }
    std::unordered_map<std::string_view, std::size_t> by_path;
    by_path.reserve(indexed->size());
    for (std::size_t i = 0; i < indexed->size(); ++i) by_path.emplace((*indexed)[i].path, i);
    std::vector<bool> seen(indexed->size(), false);
    std::vector<Stale> stale;
    pages::walk_page_files(vault_dir, [&](const pages::WalkedFile& f) {
        if (stop.stop_requested()) return;
        std::string indexed_id;
        if (auto at = by_path.find(f.relative); at != by_path.end()) {
            seen[at->second] = true;
            const IndexedPage& known = (*indexed)[at->second];
            if (auto was = decode_page_stamp(known.file_stamp); was && page_stamp(f.absolute) == *was) return;
            indexed_id = known.page_id;
        }
        stale.push_back({f.relative, f.absolute, std::move(indexed_id)});
    });

    // Removals go after every page read: a page moved by hand is indexed at its new path first,
    // and its document at the old one is then no longer there to remove.
    std::vector<IndexChange> removals;
    Applied applied;  // outlives every change: each submission is waited for
    for (std::size_t from = 0; from < stale.size() && !stop.stop_requested(); from += kCatchUpRun) {
        std::vector<IndexChange> run;
        for (std::size_t i = from; i < std::min(stale.size(), from + kCatchUpRun); ++i) {
            Stale& s = stale[i];
            const std::int64_t began = base::file_stamp_clock_ns();
            struct stat st {};
            std::optional<pages::ParsedPage> parsed;
            if (::stat(s.absolute.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                if (auto text = pages::read_walked_file(s.absolute))
                    if (auto p = pages::parse_page_text(*text)) parsed = std::move(*p);
            const std::optional<PageStamp> now =
                S_ISREG(st.st_mode) ? std::optional<PageStamp>(page_stamp_of(st)) : std::nullopt;
            if (!parsed || parsed->meta.id != s.indexed_id) {
                if (!s.indexed_id.empty())
                    removals.push_back(removal(state, generation, applied, s.indexed_id, s.relative, s.absolute, now));
                if (!parsed) continue;
            }
            pages::Page page{std::move(parsed->meta), std::move(parsed->body), s.relative};
            SearchDocument doc;
            try {
                doc = pages::build_search_document(page);
            } catch (const std::exception&) {
                continue;
            }
            doc.file_stamp = encode_page_stamp(st, began);
            IndexChange change{page.meta.id, std::move(doc), page.meta.title, true, {}, {}};
            // A change made since the read (a save, an edit) is the newer one: this one gives way.
            change.still_current = [&state, generation, &applied, absolute = s.absolute, now](SearchIndex&) {
                const bool current = state.generation() == generation && page_stamp(absolute) == now;
                if (current) ++applied.indexed;
                return current;
            };
            run.push_back(std::move(change));
        }
        state.submit(std::move(run));
        state.wait_applied();
    }
    if (stop.stop_requested()) return;
    for (std::size_t i = 0; i < indexed->size(); ++i) {
        if (seen[i]) continue;
        const IndexedPage& gone = (*indexed)[i];
        removals.push_back(
            removal(state, generation, applied, gone.page_id, gone.path, vault_dir / gone.path, std::nullopt));
    }
    state.submit(std::move(removals));
    state.wait_applied();
    if (applied.indexed > 0 || applied.removed > 0)
        log::info(kSearchLogTarget, "Search index caught up with the page files: {} indexed again, {} removed",
                  applied.indexed.load(), applied.removed.load());
}

}  // namespace

void start_index_catch_up(const fs::path& vault_dir, SearchState& state) {
    const std::uint64_t generation = state.generation();
    state.start_catch_up([vault_dir, &state, generation](std::stop_token stop) {
        try {
            catch_up(vault_dir, state, generation, stop);
        } catch (const std::exception& e) {
            log::error(kSearchLogTarget, "Search index catch-up failed: {}", e.what());
        }
    });
}

}  // namespace nuvrel::search
