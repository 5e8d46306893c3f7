// One export file as each import source reads it: the first byte picks the source. Whatever is
// read gives records that keep their tags and source, and inputs without repeated contents.
#include <set>

#include "base/utf8.hpp"
#include "fuzz_input.hpp"
#include "memory/import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    if (size == 0) return 0;
    const auto source = static_cast<memory::ImportSource>(data[0] % 5);
    const auto text = fuzz::as_text(data + 1, size - 1);
    if (!base::utf8::is_valid(text)) return 0;  // the command line refuses such a file first
    auto records = memory::import_memories(source, text, "CLAUDE.md");
    if (!records) return 0;
    for (const auto& r : *records) {
        fuzz::check(r.tags.size() >= 2 && r.tags[0] == "imported", "tags start with \"imported\"");
        fuzz::check(!r.custom_meta.empty() && r.custom_meta[0].first == "source", "source comes first");
        fuzz::check(base::utf8::is_valid(r.title) && base::utf8::is_valid(r.content), "texts stay UTF-8");
    }
    std::set<std::string> contents;
    for (const auto& in : memory::build_memory_inputs(*records))
        fuzz::check(contents.insert(in.content).second, "no content twice");
    return 0;
}
