#pragma once
// The one fixed text that tells an agent how memory is kept here, and the starter pages a
// namespace is seeded with.
#include <string_view>
#include <vector>

#include "memory/store.hpp"

namespace nuvrel::memory {

std::string_view memory_guide();

struct ScaffoldEntry {
    std::string_view title;
    std::vector<std::string_view> tags;
    MemoryKind kind;
    std::string_view content;
};
// The global set for exactly "global", the project set for every other name.
const std::vector<ScaffoldEntry>& scaffold_for(std::string_view ns);

}  // namespace nuvrel::memory
