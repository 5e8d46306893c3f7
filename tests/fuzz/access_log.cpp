// One access-log line as the reader takes it: whatever it accepts, written back and read again,
// gives the same reply, and the direct writing gives the JSON tree's bytes.
#include "base/utf8.hpp"
#include "fuzz_input.hpp"
#include "vault/access_log_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const auto line = fuzz::as_text(data, size);
    if (!base::utf8::is_valid(line)) return 0;  // the reader stops before such a line
    auto entry = vault::parse_access_line(line);
    if (!entry) return 0;
    const std::string once = vault::access_entry_json(*entry);
    fuzz::check(once == vault::access_entry_json_reference(*entry), "the direct line equals the tree's");
    auto again = vault::parse_access_line(once);
    fuzz::check(again.has_value(), "a written entry reads back");
    fuzz::check(vault::access_entry_json(*again) == once, "reading back changes nothing");
    return 0;
}
