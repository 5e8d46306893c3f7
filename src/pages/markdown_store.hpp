#pragma once
// How an imported markdown body becomes a new page: by the rule the page commands store a body
// with (write_page_file): a plaintext credential outside any block makes the whole body one
// value (auto-encrypted), otherwise the secret blocks are encrypted. Written in one create, tags
// included, so no half page is left. Neither indexed nor recorded here: the caller does that.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "pages/page.hpp"

namespace nuvrel::pages {

// The new page with `plain_body` as its content (for the index and the reply) and its stored
// path; errors are those of the encryption and of create_new_page (folder check included).
PageResult<Page> store_markdown_page(const std::filesystem::path& vault_dir, std::string_view title,
                                     std::string_view folder, std::string_view plain_body,
                                     const std::vector<std::string>& tags, std::span<const std::uint8_t> key,
                                     const base::Clock& clock = base::system_clock());

}  // namespace nuvrel::pages
