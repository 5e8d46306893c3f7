// An index file as the index writer learns it: whatever it takes is in a form the library writes,
// and the tree cache it spells again is the one the file holds.
#include "fuzz_input.hpp"
#include "history/index_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const auto file = fuzz::as_text(data, size);
    auto shape = history::read_index_file_shape(file);
    if (!shape) return 0;
    fuzz::check(shape->version == 2 || shape->version == 3, "only the library's own forms are taken");
    if (shape->tree_cache)
        fuzz::check(
            file.find("TREE") != std::string_view::npos && file.find(*shape->tree_cache) != std::string_view::npos,
            "the tree cache spelled again is the file's");
    return 0;
}
