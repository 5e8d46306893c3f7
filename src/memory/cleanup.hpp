#pragma once
// The lifetime sweep: deletes every memory page whose own `ttl_hours`, or its kind's retention
// days, have run out since its last update, across all namespaces. It only ever deletes.
#include <cstdint>
#include <filesystem>

#include "base/clock.hpp"

namespace nuvrel::search {
class SearchState;
}

namespace nuvrel::memory {

struct MemoryRetentionDays {
    std::uint32_t episodic = 0;
    std::uint32_t semantic = 0;
    std::uint32_t procedural = 0;
};

inline constexpr std::uint64_t kMemoryLifetimeCapHours = 87600;

// The count of deleted pages; a page that cannot be judged or removed is skipped. A deleted
// page's index document (when `search` holds an open index) and its read counts go with it, so
// search never answers a path that is gone.
std::uint64_t cleanup_expired_memories(const std::filesystem::path& vault, const MemoryRetentionDays& days,
                                       search::SearchState* search = nullptr,
                                       const base::Clock& clock = base::system_clock());

}  // namespace nuvrel::memory
