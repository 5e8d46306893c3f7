/*
 * Encrypts an imported body as needed, creates the page file from the result, then hands back the
 * page with its plaintext.
 */
#include "pages/markdown_store.hpp"

#include "base/expected.hpp"
#include "pages/page_ops.hpp"
#include "pages/vault_files.hpp"

namespace nuvrel::pages {

PageResult<Page> store_markdown_page(const std::filesystem::path& vault_dir, std::string_view title,
                                     std::string_view folder, std::string_view plain_body,
                                     const std::vector<std::string>& tags, std::span<const std::uint8_t> key,
                                     const base::Clock& clock) {
    // Comes before the create, so a failed encryption returns with no file made.
    auto stored = protect_page_body(plain_body, false, key);
    NUVREL_CHECK(stored);
    auto page = create_new_page(vault_dir, title, folder, stored->stored,
                                NewPageFlags{stored->encrypted, stored->auto_encrypted, tags}, clock);
    NUVREL_CHECK(page);
    // Changes only the page in memory; the file keeps the stored form.
    page->content = std::string(plain_body);
    return page;
}

}  // namespace nuvrel::pages
