/*
 * Walks the memory pages of all namespaces and deletes those whose lifetime has run out. For each
 * page the lifetime comes from its metadata, is capped, and is added to the last update to get the
 * expiry. Once the file is gone, the index document and the read counts are dropped too; trouble
 * there is only logged, and the page still counts as deleted. A page that fails a step before
 * removal is passed over, so one bad page doesn't stop the sweep.
 */
#include "memory/cleanup.hpp"

#include <system_error>

#include "base/log.hpp"
#include "base/time.hpp"
#include "memory/log_targets.hpp"
#include "memory/reads.hpp"
#include "memory/store.hpp"
#include "pages/page_ops.hpp"
#include "search/search_state.hpp"

namespace nuvrel::memory {
namespace fs = std::filesystem;

namespace {

// 9999-12-31T23:59:59Z, the last time a page can carry.
constexpr std::int64_t kLastDate = 253402300799;

// Hours a page may live after its last update, 0 meaning it never expires here. A nonzero own ttl
// wins over the kind; a ttl of 0 counts as unset. The days are widened to 64 bits before the
// multiplication, so a large setting can't wrap; 30 days give 720 hours.
std::uint64_t lifetime_hours(const PageMeta& meta, const MemoryRetentionDays& days) {
    if (meta.ttl_hours && *meta.ttl_hours != 0) return *meta.ttl_hours;
    if (!meta.memory_kind) return 0;
    auto kind = parse_memory_kind(*meta.memory_kind);
    if (!kind) return 0;
    switch (*kind) {
        case MemoryKind::Episodic:
            return std::uint64_t{days.episodic} * 24;
        case MemoryKind::Semantic:
            return std::uint64_t{days.semantic} * 24;
        case MemoryKind::Procedural:
            return std::uint64_t{days.procedural} * 24;
    }
    return 0;
}

// Both clean-ups are tried independently. The index guard lives only as long as the outer if, so
// the lock is released before the read counts are touched.
void forget_page(const fs::path& vault, const std::string& id, search::SearchState* search) {
    if (search) {
        if (auto g = search->lock(); g && g->get())
            if (auto r = search::remove_page_from_index(*g->get(), id); !r)
                base::log::warn(kMemoryLogTarget, "[memory] Could not drop an expired memory from the index: {}",
                                r.error().to_string());
    }
    if (auto r = forget_memory_reads(vault, id); !r)
        base::log::warn(kMemoryLogTarget, "[memory] Could not drop an expired memory's read counts: {}",
                        r.error().to_string());
}

}  // namespace

std::uint64_t cleanup_expired_memories(const fs::path& vault, const MemoryRetentionDays& days,
                                       search::SearchState* search, const base::Clock& clock) {
    const base::UtcDateTime now = base::UtcDateTime::now(clock);
    std::uint64_t deleted = 0;
    for (const auto& entry : list_memory_page_files(vault, std::nullopt)) {
        auto page = pages::load_page(vault, entry.path);
        if (!page) continue;
        const std::uint64_t hours = lifetime_hours(page->meta, days);
        if (hours == 0) continue;
        // The cap of 87600 hours keeps this at 315360000 seconds or less, so neither the cast nor
        // the product can overflow.
        const std::int64_t secs = static_cast<std::int64_t>(std::min(hours, kMemoryLifetimeCapHours)) * 3600;
        const base::UtcDateTime& updated = page->meta.updated_at;
        // An expiry past year 9999 can't be represented, so such a page stays. Subtracting on this
        // side avoids overflowing the sum.
        if (updated.unix_seconds() > kLastDate - secs) continue;
        const auto expiry = base::UtcDateTime::from_unix(updated.unix_seconds() + secs, updated.nanos());
        // Strictly later: a page is still kept at the exact instant of its expiry.
        if (!(now > expiry)) continue;
        auto full = pages::resolve_page_path(vault, entry.path);
        if (!full) continue;
        std::error_code ec;
        // A link or a folder of a page's name is never removed.
        if (!fs::is_regular_file(fs::symlink_status(*full, ec)) || ec) continue;
        if (!fs::remove(*full, ec) || ec) continue;
        ++deleted;
        base::log::info(kMemoryLogTarget, "Cleaned up expired memory: {} (ttl={}h)", page->meta.title, hours);
        forget_page(vault, page->meta.id, search);
    }
    return deleted;
}

}  // namespace nuvrel::memory
