// Page files: front matter and body, the merge-side metadata reader, and the writer on what was read.
#include "pages/front_matter.hpp"

#include "fuzz_input.hpp"
#include "pages/meta_reader.hpp"
#include "pages/page.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel::pages;
    const auto text = nuvrel::fuzz::as_text(data, size);
    if (auto page = parse_page_text(text)) {
        (void)page_meta_json(page->meta);
        (void)render_page_text(page->meta, page->body);
    } else {
        (void)page.error().to_string();
    }
    if (auto split = front_matter::split_page_text(text)) (void)front_matter::read_meta(split->yaml, false);
    (void)read_page_meta_from_content("notes/page.md", text, 1700000000);
    return 0;
}
