#pragma once
// Title and edit time of one side of a merge, read from a stored page file. Never fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace nuvrel::pages {

struct PageStamp {
    std::string updated_at_text;   // "+00:00" form; empty in the fallback
    std::string title;             // the path in the fallback
    base::UtcDateTime updated_at;  // the commit time in the fallback
};

// `content` is the file's bytes in that commit, or nullopt when the path is not in its tree
// or the object could not be read. The history module looks the blob up and calls this.
PageStamp read_page_meta_from_content(std::string_view path, std::optional<std::string_view> content,
                                      std::int64_t commit_time_seconds);

}  // namespace nuvrel::pages
