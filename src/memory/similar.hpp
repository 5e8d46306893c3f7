#pragma once
// The similar-title warning of a new memory: other memories of the namespace whose titles share
// most of their words with it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "memory/store.hpp"

namespace nuvrel::memory {

// Lower case, alphanumeric runs of at least two bytes, stop words dropped, sorted, once each.
std::vector<std::string> title_words(std::string_view title);

// Titles other than `title` in the namespace whose words, together with its words, are at least
// half shared; in byte order. Titles without words match nothing.
PageResult<std::vector<std::string>> find_similar_memory_titles(const std::filesystem::path& vault, std::string_view ns,
                                                                std::string_view title);

}  // namespace nuvrel::memory
