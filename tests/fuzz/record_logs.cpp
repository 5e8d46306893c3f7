// The import history and share log files: the untyped append (every old element written back as
// read, in either layout) and the typed readers of their records.
#include <algorithm>

#include "base/json.hpp"
#include "fuzz_input.hpp"
#include "records/import_history.hpp"
#include "records/share_log.hpp"
#include "records/untyped_append.hpp"

namespace {

namespace json = nuvrel::base::json;
namespace rec = nuvrel::records;

// A small cap lets short inputs reach it: two old elements give three after the append, while four
// give min(5, 4) = 4, so an old one has to go.
constexpr std::size_t kFuzzCap = 4;
constexpr json::ParseOptions kAsWritten{.numbers_as_written = true};

}  // namespace

// The same text goes through two independent routes. The untyped append runs in both layouts,
// which must agree on success and on content; after that the typed readers of import records and
// share log entries each read the original text, write it and read it again. A text the append
// refuses still reaches the typed readers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using nuvrel::fuzz::check;
    const std::string text(nuvrel::fuzz::as_text(data, size));
    const json::Value record = json::Value::object({{"n", json::Value::unsigned_integer(size), {}}});

    auto compact = rec::append_untyped(&text, record, kFuzzCap, rec::JsonLayout::Compact);
    auto pretty = rec::append_untyped(&text, record, kFuzzCap, rec::JsonLayout::Pretty);
    check(compact.has_value() == pretty.has_value(), "both layouts take the same texts");
    if (compact) {
        // The old text is parsed here separately from the append, to confirm it was an array and
        // to count its elements for the expected size.
        const auto old = json::parse(text, kAsWritten);
        check(old && old->root().kind() == json::Kind::Array, "only an array is appended to");
        const std::size_t want = std::min(old->root().items().size() + 1, kFuzzCap);
        for (const auto* out : {&*compact, &*pretty}) {
            auto again = json::parse(out->view(), kAsWritten);
            check(again && again->root().kind() == json::Kind::Array, "the append writes an array");
            check(again->root().items().size() == want, "the cap holds, the new record kept");
            // Both outputs are rewritten compactly and held against the compact one, so the pretty
            // layout may differ from it in spacing only.
            check(rec::json_text(again->root(), rec::JsonLayout::Compact) == compact->view(),
                  "what was written reads back as written");
        }
    }

    if (auto list = json::read_text(text, json::array_of(rec::read_import_record))) {
        auto back = json::read_text(rec::import_history_json(*list), json::array_of(rec::read_import_record));
        check(back && *back == *list, "import records read back");
    }
    if (auto list = json::read_text(text, json::array_of(rec::read_share_log_entry))) {
        auto back = json::read_text(rec::share_log_json(*list), json::array_of(rec::read_share_log_entry));
        check(back && *back == *list, "share log entries read back");
    }
    return 0;
}
