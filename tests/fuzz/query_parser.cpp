// The search query language, with and without the word still being typed.
#include "search/query_parser.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel::search;
    const auto text = nuvrel::fuzz::as_text(data, size);
    for (bool prefix_last_word : {false, true}) {
        auto q = parse_query(text, ParseOptions{.prefix_last_word = prefix_last_word});
        if (q) (void)describe_query(*q);
    }
    return 0;
}
