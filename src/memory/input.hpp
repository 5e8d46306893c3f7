#pragma once
// The bodies in which clients hand memories over: one memory (the upsert) or a list (bulk).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "memory/store.hpp"

namespace nuvrel::memory {

struct MemoryInput {
    std::string title;
    std::string content;
    std::vector<std::string> tags;
    std::optional<std::uint64_t> ttl_hours;
    std::optional<std::map<std::string, std::string>> custom_meta;
    std::optional<std::string> kind;
    std::optional<base::UtcDateTime> valid_from;
    std::optional<base::UtcDateTime> valid_until;
    std::optional<std::string> superseded_by;
    std::optional<base::UtcDateTime> verified_on;
};

// `UpsertMemoryBody`: as a MemoryInput, tags may also be null.
std::expected<MemoryInput, base::json::JsonError> read_upsert_memory_body(const base::json::Value& v);
// `BulkUpsertBody`: {"memories": [MemoryInput, ...]}.
std::expected<std::vector<MemoryInput>, base::json::JsonError> read_bulk_upsert_body(const base::json::Value& v);

// The write an input asks for, its kind parsed; a bad kind gives InvalidFrontmatter.
PageResult<MemoryWrite> memory_write_from_input(const MemoryInput& in);

}  // namespace nuvrel::memory
