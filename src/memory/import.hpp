#pragma once
// Other agent tools' memory exports and AI coding tools' rule files, turned into memories of one
// namespace. Reads text only; nothing here touches a vault.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "memory/input.hpp"

namespace nuvrel::memory {

enum class ImportSource : std::uint8_t { Mem0, Letta, Zep, ClaudeMd, CursorRules };

// "mem0", "letta", "zep", "claude-md", "cursor-rules".
std::string_view import_source_name(ImportSource source);

struct ImportedMemory {
    std::string title;
    std::string content;
    std::vector<std::string> tags;                                 // "imported", the source, then more
    std::vector<std::pair<std::string, std::string>> custom_meta;  // ("source", …) first
    std::string kind;                                              // "semantic" or "procedural"
    std::optional<base::UtcDateTime> created;
};

// The records of one file in input order; fails only for the JSON sources.
std::expected<std::vector<ImportedMemory>, std::string> import_memories(ImportSource source, std::string_view text,
                                                                        std::string_view file_name);

// One memory of a JSON source: titled by its first non-blank line.
ImportedMemory imported_memory_from_text(std::string_view text, ImportSource source,
                                         std::optional<base::UtcDateTime> created, std::vector<std::string> extra_tags);

// Repeated contents dropped, repeated titles numbered "Title (2)", "Title (3)", ….
std::vector<MemoryInput> build_memory_inputs(const std::vector<ImportedMemory>& records);

}  // namespace nuvrel::memory
