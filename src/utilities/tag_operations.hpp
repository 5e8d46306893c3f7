#pragma once
// Tags across the whole vault: which pages carry each tag, and renaming, deleting or merging one
// tag on every page that carries it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "pages/page.hpp"

namespace nuvrel::utilities {

struct TagUsage {
    std::string tag;
    std::uint64_t count = 0;
    std::vector<std::string> pages;  // one entry per occurrence, load order
};

struct TagRename {
    std::string from, to;
};
struct TagDelete {
    std::string tag;
};
struct TagMerge {
    std::string from, into;
};
using TagOperation = std::variant<TagRename, TagDelete, TagMerge>;

// Most used first; equal counts in order of first sight.
std::vector<TagUsage> list_tags_usage(const std::filesystem::path& vault_dir);
std::string tags_usage_json(const std::vector<TagUsage>& usage);

// {"type":"rename","from","to"} | {"type":"delete","tag"} | {"type":"merge","from","into"}.
std::expected<TagOperation, base::json::JsonError> read_tag_operation(const base::json::Value& v);

// The new tag list of a page that carries the operation's tag.
std::vector<std::string> apply_to_tags(const TagOperation& op, const std::vector<std::string>& tags);

// Rewrites every page whose tags hold the operation's tag (byte for byte) and answers how many;
// the first failed write ends the run. `rewritten` sees each page as written.
pages::PageResult<std::uint64_t> apply_tag_operation(const std::filesystem::path& vault_dir, const TagOperation& op,
                                                     const std::function<void(const pages::Page&)>& rewritten,
                                                     const base::Clock& clock = base::system_clock());

}  // namespace nuvrel::utilities
