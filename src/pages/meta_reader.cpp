/*
 * Takes a page's title and edit time from its front matter, or from the path and commit time when
 * any step of reading it fails.
 */
#include "pages/meta_reader.hpp"

#include "base/utf8.hpp"
#include "pages/front_matter.hpp"

namespace nuvrel::pages {

PageStamp read_page_meta_from_content(std::string_view path, std::optional<std::string_view> content,
                                      std::int64_t commit_time_seconds) {
    // Commit times far outside the calendar we write fall back to the epoch.
    constexpr std::int64_t kMin = -62135596800;  // 0001-01-01T00:00:00Z
    constexpr std::int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
    // Both ends count as in range: 253402300799 is kept, 253402300800 becomes 0.
    const bool in_range = commit_time_seconds >= kMin && commit_time_seconds <= kMax;
    PageStamp fallback{{}, std::string(path), UtcDateTime::from_unix(in_range ? commit_time_seconds : 0)};

    if (!content || !path.ends_with(".md") || !base::utf8::is_valid(*content)) return fallback;
    auto split = front_matter::split_page_text(*content);
    if (!split) return fallback;
    auto meta = front_matter::read_meta(split->yaml, /*know_auto_encrypted=*/false);
    if (!meta) return fallback;
    // All three values come from the front matter here; the commit time is never mixed with a
    // title read from it.
    return PageStamp{meta->updated_at.to_rfc3339_offset(), std::move(meta->title), meta->updated_at};
}

}  // namespace nuvrel::pages
