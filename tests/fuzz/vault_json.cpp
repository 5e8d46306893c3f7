// The vault's own strict reader, every typed reading over every value it gives.
#include "fuzz_input.hpp"
#include "vault/json_reader.hpp"

namespace {

using namespace nuvrel::vault::json;

void read_all(const Value& v, int depth) {
    (void)invalid_type(v, "anything");
    (void)at("x", v.end);
    (void)as_unsigned(v, 0xffffffffu, "u32");
    (void)as_unsigned(v, ~std::uint64_t{0}, "u64");
    (void)as_signed(v, -128, 127, "i8");
    (void)as_signed(v, INT64_MIN, INT64_MAX, "i64");
    (void)as_double(v);
    (void)as_string(v);
    (void)as_bool(v);
    nuvrel::fuzz::check(v.member_pos.size() == v.members.size(), "one position per member");
    if (depth > 64) return;
    for (const auto& item : v.items) read_all(item, depth + 1);
    for (const auto& [key, value] : v.members) read_all(value, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto v = parse(nuvrel::fuzz::as_text(data, size))) read_all(*v, 0);
    return 0;
}
