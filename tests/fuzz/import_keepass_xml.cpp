// A KeePass XML export as the import walks it. Whatever is read gives titled items, each with a
// field or notes, in slug-form folders.
#include "base/utf8.hpp"
#include "fuzz_input.hpp"
#include "transfer/import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const auto text = fuzz::as_text(data, size);
    if (!base::utf8::is_valid(text)) return 0;  // refused when the file is read
    auto items = transfer::parse_keepass_xml_text(text);
    if (!items) return 0;
    for (const auto& it : *items) {
        fuzz::check(!it.title.empty(), "every item has a title");
        fuzz::check(!it.fields.empty() || !it.notes.empty(), "no item without fields and notes");
        for (const auto& f : it.fields) fuzz::check(!f.value.empty(), "no empty value");
        fuzz::check(base::utf8::is_valid(it.title) && base::utf8::is_valid(it.notes), "texts stay UTF-8");
        fuzz::check(it.folder.find('/') == std::string::npos, "one folder level");
    }
    return 0;
}
