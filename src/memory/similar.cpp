/*
 * Finds memory titles that come close to a new one by comparing sets of words. title_words turns a
 * title into a sorted list without repeats; find_similar_memory_titles builds that list for the
 * new title and for the other titles in the namespace, then measures how far two lists overlap.
 * Nothing is stored between calls.
 */
#include "memory/similar.hpp"

#include <algorithm>

#include "base/expected.hpp"
#include "base/utf8.hpp"

namespace nuvrel::memory {

std::vector<std::string> title_words(std::string_view title) {
    static const std::vector<std::string_view> stop{"an", "of",  "to",  "in",  "on",  "we",  "is",
                                                    "vs", "the", "for", "and", "our", "with"};
    const std::string lower = base::utf8::to_lower(title);
    std::vector<std::string> words;
    std::string cur;
    auto flush = [&] {
        if (cur.size() >= 2 && std::find(stop.begin(), stop.end(), cur) == stop.end()) words.push_back(cur);
        cur.clear();
    };
    for (std::size_t i = 0; i < lower.size();) {
        const std::size_t start = i;
        auto c = base::utf8::next(lower, i);
        if (!c) {
            flush();
            continue;
        }
        if (base::utf8::is_alphanumeric(*c))
            cur.append(lower, start, i - start);
        else
            flush();
    }
    // The last word has no separator after it, so it needs its own flush.
    flush();
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

PageResult<std::vector<std::string>> find_similar_memory_titles(const std::filesystem::path& vault, std::string_view ns,
                                                                std::string_view title) {
    NUVREL_CHECK(validate_agent_namespace(ns));
    std::vector<std::string> out;
    const auto w = title_words(title);
    if (w.empty()) return out;
    for (const auto& e : list_memory_page_files(vault, namespace_folder(ns))) {
        if (e.meta.title == title) continue;
        const auto o = title_words(e.meta.title);
        if (o.empty()) continue;
        std::size_t shared = 0;
        for (const auto& x : w)
            if (std::binary_search(o.begin(), o.end(), x)) ++shared;
        // Shared words over the union, at least one half, in whole numbers. With 3 and 4 words and
        // 3 shared the union is 4, and 6 >= 4 matches; with 2 shared it is 5, and 4 >= 5 does not.
        if (2 * shared >= w.size() + o.size() - shared) out.push_back(e.meta.title);
    }
    std::stable_sort(out.begin(), out.end());
    return out;
}

}  // namespace nuvrel::memory
