// The consolidation readers over any input: a plan handed back by the interface, and a page body
// scanned for blocks and judged for other content.
#include "fuzz_input.hpp"
#include "pages/page.hpp"
#include "utilities/consolidation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const auto text = fuzz::as_text(data, size);
    if (auto plan = utilities::read_consolidate_plan(text)) {
        std::size_t entries = 0;
        for (const auto& g : plan->groups) entries += g.entries.size();
        fuzz::check(entries <= utilities::kMaxConsolidateEntries, "the entry cap holds");
        fuzz::check(utilities::read_consolidate_plan(utilities::consolidate_plan_json(*plan)) == plan,
                    "a plan read back is the plan written");
    }
    pages::Page page;
    page.meta.title = "t";
    page.path = "p.md";
    for (const auto& e : utilities::consolidate_entries_of(page, text)) {
        fuzz::check(!e.domain.empty(), "a domain is never empty");
        fuzz::check(e.domain.find_first_of("/:") == std::string::npos, "no path or port in a domain");
    }
    (void)utilities::page_has_other_content(text);
    return 0;
}
