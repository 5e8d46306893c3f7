// The strict reader of base: parsing, typed reading of a record and the streaming error order.
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace nuvrel::base::json;

// The fields differ in shape so that one document reaches the typed reader's separate paths: 40000
// is a good JSON integer, for example, and fits `count` but not the 16-bit `offset`.
struct Record {
    std::uint32_t count = 0;
    std::optional<std::string> name;
    bool flag = false;
    std::int16_t offset = 0;
    double ratio = 0;
    std::vector<std::uint8_t> bytes;
    std::map<std::string, std::optional<std::int64_t>> table;
    std::size_t kind = 0;
    Value rest;
};

std::expected<Record, JsonError> read_record(const Value& v) {
    Record r;
    ObjectReader reader(v, "struct Record", true);
    reader.required("count", r.count);
    reader.optional("name", r.name);
    reader.optional("flag", r.flag);
    reader.optional("offset", r.offset);
    reader.optional("ratio", r.ratio);
    reader.optional("bytes", r.bytes);
    reader.optional("table", r.table);
    reader.optional("kind", r.kind, [](const Value& k) { return read_variant(k, {"one", "two", "three"}); });
    reader.optional("rest", r.rest);
    // The calls above drop their results, so finish() is the one place where a failed field shows;
    // the record may be returned only after it succeeds.
    if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
    return r;
}

void describe_all(const Value& v, int depth) {
    (void)v.unexpected();
    (void)invalid_type(v, "x").to_string();
    (void)invalid_value(v, "y").to_string();
    // as_double is asked of floats only, and infinity or NaN has no decimal digits to write.
    if (v.kind() == Kind::Float && std::isfinite(v.as_double())) (void)plain_decimal(v.as_double());
    // Bounds the recursion on deeply nested input. The root is depth 0, so values at depth 65
    // still get the calls above, but their children are not visited.
    if (depth > 64) return;
    for (const auto& item : v.items()) describe_all(item, depth + 1);
    for (const auto& m : v.members()) {
        (void)v.find(m.key);
        describe_all(m.value, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = nuvrel::fuzz::as_text(data, size);
    auto doc = parse(text);
    if (doc) {
        describe_all(doc->root(), 0);
        (void)read_record(doc->root());
        (void)read_as<std::vector<std::string>>(doc->root());
    } else {
        (void)doc.error().to_string();
    }
    // Run also on texts that parse refused, to reach the error paths with a reader attached.
    // Agreement with `doc` is not demanded: `{}` parses, yet it fails here for want of the
    // required `count`.
    auto streamed = read_text(text, read_record);
    if (!streamed) (void)streamed.error().to_string();
    // A text that parses whole is also a value followed by nothing.
    if (doc) {
        // A value alone does not prove the point, since a prefix can be read with text left after
        // it; `trailing` must stay empty as well.
        std::optional<JsonError> trailing;
        auto prefix = parse_value_prefix(text, trailing);
        nuvrel::fuzz::check(prefix && !trailing, "a whole document is a prefix without trailing text");
    }
    return 0;
}
