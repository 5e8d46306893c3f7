// A later start's hand-over message: what reads writes back to the same message.
#include "fuzz_input.hpp"
#include "shell/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel::shell;
    if (auto h = parse_handover(nuvrel::fuzz::as_text(data, size))) {
        auto again = parse_handover(handover_text(*h));
        nuvrel::fuzz::check(again.has_value(), "hand-over text reads back");
    }
    return 0;
}
