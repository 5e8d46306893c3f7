// Received containers: the layout checks in their order and the opening under a fixed key.
#include <algorithm>

#include "fuzz_input.hpp"
#include "sync/container.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    std::span<const std::uint8_t> input(data, size);
    auto opened = sync::open_bundle_container(fuzz::kKey, input);
    if (!opened) {
        (void)opened.error().to_string();
        return 0;
    }
    fuzz::check(size >= sync::kContainerMin, "only whole containers open");
    fuzz::check(opened->bundle.size() == size - sync::kContainerMin, "the bundle is all between header and tag");
    fuzz::check(data[7] == static_cast<std::uint8_t>(opened->kind), "the kind is the header's");
    // Sealing it again opens to the same bundle.
    auto again = sync::seal_bundle_container(fuzz::kKey, opened->bundle, opened->kind);
    fuzz::check(again.has_value(), "an opened bundle seals again");
    auto back = sync::open_bundle_container(fuzz::kKey, *again);
    fuzz::check(
        back && std::equal(back->bundle.begin(), back->bundle.end(), opened->bundle.begin(), opened->bundle.end()),
        "round trip");
    return 0;
}
