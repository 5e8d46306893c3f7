// Whatever the grants reader accepts must be written back to a text that reads the same.
#include "vault/approval_grants.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const auto grants = vault::parse_approval_grants(fuzz::as_text(data, size));
    const auto again = vault::parse_approval_grants(vault::approval_grants_to_json(grants));
    fuzz::check(again == grants, "grants round trip");
    return 0;
}
