// The vault's record files as base reads them (numbers as written, their own syntax errors),
// every typed reading over every value it gives.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace nuvrel::base::json;

void read_all(const Value& v, int depth) {
    (void)invalid_type(v, "anything").to_string();
    (void)invalid_value(v, "anything").to_string();
    (void)read_as<std::uint32_t>(v);
    (void)read_as<std::uint64_t>(v);
    (void)read_as<std::int8_t>(v);
    (void)read_as<std::int64_t>(v);
    (void)read_as<double>(v);
    (void)read_as<std::string>(v);
    (void)read_as<std::optional<bool>>(v);
    (void)array_of(read_as<std::string>)(v);
    if (v.kind() == Kind::Number) nuvrel::fuzz::check(!v.number_text().empty(), "a number has its text");
    if (depth > 64) return;
    for (const auto& item : v.items()) read_all(item, depth + 1);
    for (const auto& m : v.members()) read_all(m.value, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto doc = parse(nuvrel::fuzz::as_text(data, size), kRecordFiles);
    if (doc)
        read_all(doc->root(), 0);
    else
        (void)doc.error().to_string();
    return 0;
}
