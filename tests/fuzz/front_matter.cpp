// Page files: front matter and body, the merge-side metadata reader, and the writer on what was read;
// the listing's JSON text against the dumped JSON tree of what was read.
#include "pages/front_matter.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "base/json_text.hpp"
#include "fuzz_input.hpp"
#include "pages/meta_reader.hpp"
#include "pages/page.hpp"
#include "pages/page_json.hpp"

namespace {

void check_meta_text(const nuvrel::pages::PageMeta& meta) {
    nuvrel::pages::PageListEntry entry{meta, "notes/page.md", meta.title};
    std::string text;
    nuvrel::pages::append_page_list_entry_json(text, entry);
    nuvrel::fuzz::check(text == nuvrel::base::json::compact(nuvrel::pages::page_list_entry_object(entry)),
                        "listing text is the dumped tree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel::pages;
    const auto text = nuvrel::fuzz::as_text(data, size);
    if (auto page = parse_page_text(text)) {
        (void)page_meta_json(page->meta);
        check_meta_text(page->meta);
        (void)render_page_text(page->meta, page->body);
    } else {
        (void)page.error().to_string();
    }
    if (auto split = front_matter::split_page_text(text))
        if (auto meta = front_matter::read_meta(split->yaml, false)) check_meta_text(*meta);
    (void)read_page_meta_from_content("notes/page.md", text, 1700000000);
    return 0;
}
