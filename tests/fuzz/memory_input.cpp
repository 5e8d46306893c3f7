// The memory bodies clients send and the read-statistics file: whatever reads must not crash, the
// statistics must write back to text that reads as the same map, and a cut or a section split of
// the text must keep its promises.
#include "fuzz_input.hpp"
#include "memory/input.hpp"
#include "memory/reads.hpp"
#include "memory/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const auto text = fuzz::as_text(data, size);
    if (auto doc = base::json::parse(text)) {
        if (auto in = memory::read_upsert_memory_body(doc->root())) (void)memory::memory_write_from_input(*in);
        (void)memory::read_bulk_upsert_body(doc->root());
    }
    if (auto reads = memory::parse_memory_reads(text)) {
        auto again = memory::parse_memory_reads(memory::memory_reads_json(*reads));
        fuzz::check(again && *again == *reads, "statistics read back");
    }
    auto split = memory::split_memory_sections(text);
    std::string joined(split.preamble);
    for (const auto& s : split.sections) joined += s;
    fuzz::check(joined == text, "sections rejoin to the text");
    auto cut = memory::cut_memory_content(text, size / 2, size % 2 == 1);
    fuzz::check(cut.content.size() <= size / 2 || !cut.truncated, "cut within budget");
    fuzz::check(cut.total_bytes == size, "cut counts the whole text");
    return 0;
}
