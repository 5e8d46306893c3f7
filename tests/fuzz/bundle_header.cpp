// Received bundle headers: the boundary, signature, prerequisite and ref lines, and the bounds.
#include "fuzz_input.hpp"
#include "sync/bundle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    if (size == 0) return 0;  // an empty bundle is taken care of before any header is read
    auto h = sync::read_bundle_header(std::span<const std::uint8_t>(data, size));
    if (!h) {
        (void)h.error().to_string();
        return 0;
    }
    fuzz::check(h->pack_offset >= 2 && h->pack_offset <= size, "the packfile starts inside the input");
    fuzz::check(h->pack_offset - 2 <= sync::kMaxBundleHeader, "header within its bound");
    fuzz::check(data[h->pack_offset - 1] == '\n' && data[h->pack_offset - 2] == '\n', "header ends with an empty line");
    fuzz::check(h->refs.size() <= sync::kMaxBundleRefs, "ref lines within their bound");
    for (const auto& r : h->refs) {
        fuzz::check(r.oid.size() == 40, "ref ids are whole");
        fuzz::check(!r.name.empty() && r.name.find('\0') == std::string::npos, "ref names are valid");
    }
    for (const auto& p : h->prerequisites) fuzz::check(p.size() == 40, "prerequisite ids are whole");
    return 0;
}
