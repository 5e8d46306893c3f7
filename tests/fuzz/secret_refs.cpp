// A template as `inject` reads it: every reference found lies inside the text, in order, and
// parses again to the same parts.
#include "api_client/secret_references.hpp"
#include "base/utf8.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const auto text = fuzz::as_text(data, size);
    if (!base::utf8::is_valid(text)) return 0;  // inject refuses such a template before this
    auto found = api_client::find_secret_references(text);
    if (!found) return 0;
    std::size_t last = 0;
    for (const auto& f : *found) {
        fuzz::check(f.start >= last && f.start < f.end && f.end <= text.size(), "references in order, inside");
        auto again = api_client::parse_secret_reference(text.substr(f.start, f.end - f.start));
        fuzz::check(again && again->page == f.reference.page && again->field == f.reference.field &&
                        again->block == f.reference.block,
                    "a found reference parses the same");
        last = f.end;
    }
    return 0;
}
