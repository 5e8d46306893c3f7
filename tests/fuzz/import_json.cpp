// Our own secrets JSON read back for import. Whatever is read gives one item per (title, folder)
// pair, in ascending order, without notes.
#include <tuple>

#include "base/utf8.hpp"
#include "fuzz_input.hpp"
#include "transfer/import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const auto text = fuzz::as_text(data, size);
    if (!base::utf8::is_valid(text)) return 0;  // refused when the file is read
    auto items = transfer::parse_nuvrel_json_text(text);
    if (!items) return 0;
    for (std::size_t i = 0; i < items->size(); ++i) {
        const auto& it = (*items)[i];
        fuzz::check(it.notes.empty(), "no notes");
        if (i > 0) {
            const auto& prev = (*items)[i - 1];
            fuzz::check(std::tie(prev.title, prev.folder) < std::tie(it.title, it.folder), "ascending, once each");
        }
    }
    return 0;
}
