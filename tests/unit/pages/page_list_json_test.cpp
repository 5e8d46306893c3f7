// The listing and the page written as text against the same entries built as JSON trees and dumped: the
// same bytes for awkward values (quotes, control bytes, unicode, bytes that are not UTF-8,
// empty lists and maps, every optional field present and absent).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "pages/page.hpp"
#include "pages/page_json.hpp"

using namespace nuvrel::pages;

// Named: the module's tests are built as one unit.
namespace list_text {

const std::string kAwkward = std::string("q\"uote\\ back/slash \x01\x1f\t\n\r\b\f\x7f end") + '\0' + "nul";
const std::string kUnicode = "Zürich — 東京 😀 \u2028";
const std::string kNotUtf8 = "bad \xff\xfe then \xe2\x82 cut \xc3";

std::string tree_listing(const std::vector<PageListEntry>& entries) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& e : entries) arr.push_back(page_list_entry_object(e));
    return nuvrel::base::json::compact(arr);
}

PageListEntry bare() {
    PageListEntry e;
    e.meta.created_at = UtcDateTime::from_unix(0);
    e.meta.updated_at = UtcDateTime::from_unix(1'700'000'000, 1);
    return e;  // empty id, title, folder, path and snippet; no tags; no optional field
}

PageListEntry full() {
    PageListEntry e;
    PageMeta& m = e.meta;
    m.id = kAwkward;
    m.title = kUnicode;
    m.created_at = *UtcDateTime::parse_rfc3339("2024-05-01T11:30:00+02:00");
    m.updated_at = *UtcDateTime::parse_rfc3339("2024-05-02T08:15:42.123456789Z");
    m.pinned = true;
    m.archived = true;
    m.tags = {"", kAwkward, kUnicode, kNotUtf8};
    m.folder = kNotUtf8;
    m.encrypted = true;
    m.auto_encrypted = true;
    m.agent_ns = kAwkward;
    m.memory_type = "";
    m.ttl_hours = std::numeric_limits<std::uint64_t>::max();
    m.custom_meta = std::map<std::string, std::string>{{"", ""}, {kAwkward, kUnicode}, {kNotUtf8, kNotUtf8}};
    m.written_by_client = kUnicode;
    m.written_by_name = kNotUtf8;
    m.memory_kind = "fact";
    m.valid_from = UtcDateTime::from_unix(-86'400);
    m.valid_until = UtcDateTime::from_unix(4'102'444'800, 999'999'999);
    m.superseded_by = kAwkward;
    m.verified_on = UtcDateTime::from_unix(1'000'000'000, 500'000'000);
    m.reviewed = false;
    e.path = "a/" + kUnicode + ".md";
    e.snippet = kAwkward + kNotUtf8;
    return e;
}

// Each optional field alone, with the neighbours it sits between absent.
std::vector<PageListEntry> one_field_each() {
    std::vector<PageListEntry> out;
    const auto add = [&](auto set) {
        PageListEntry e = bare();
        set(e.meta);
        out.push_back(std::move(e));
    };
    add([](PageMeta& m) { m.tags = {"one"}; });
    add([](PageMeta& m) { m.auto_encrypted = true; });
    add([](PageMeta& m) { m.agent_ns = "ns"; });
    add([](PageMeta& m) { m.memory_type = "t"; });
    add([](PageMeta& m) { m.ttl_hours = 0; });
    add([](PageMeta& m) { m.custom_meta = std::map<std::string, std::string>{}; });
    add([](PageMeta& m) { m.written_by_client = "c"; });
    add([](PageMeta& m) { m.written_by_name = "n"; });
    add([](PageMeta& m) { m.memory_kind = "k"; });
    add([](PageMeta& m) { m.valid_from = UtcDateTime::from_unix(5); });
    add([](PageMeta& m) { m.valid_until = UtcDateTime::from_unix(6); });
    add([](PageMeta& m) { m.superseded_by = "s"; });
    add([](PageMeta& m) { m.verified_on = UtcDateTime::from_unix(7); });
    add([](PageMeta& m) { m.reviewed = true; });
    return out;
}

}  // namespace list_text

using namespace list_text;

TEST(PageListJson, EmptyListing) {
    EXPECT_EQ(page_list_json({}), "[]");
    EXPECT_EQ(page_list_json({}), tree_listing({}));
}

TEST(PageListJson, SameBytesAsTheDumpedTrees) {
    std::vector<PageListEntry> entries{bare(), full()};
    for (auto& e : one_field_each()) entries.push_back(std::move(e));
    for (const auto& e : entries) {
        std::string meta;
        append_page_meta_json(meta, e.meta);
        EXPECT_EQ(meta, nuvrel::base::json::compact(page_meta_object(e.meta)));
        std::string entry;
        append_page_list_entry_json(entry, e);
        EXPECT_EQ(entry, nuvrel::base::json::compact(page_list_entry_object(e)));
        // The page reply: the same meta with its content, a body of many lines among them.
        const Page page{e.meta, e.snippet + "\n# Heading\n\n" + kUnicode + "\n\tindented\r\n", e.path};
        std::string whole;
        append_page_json(whole, page);
        EXPECT_EQ(whole, nuvrel::base::json::compact(page_object(page)));
    }
    EXPECT_EQ(page_list_json({full()}), tree_listing({full()}));
    EXPECT_EQ(page_list_json(entries), tree_listing(entries));
}

TEST(PageListJson, AppendsAfterWhatIsThere) {
    std::string out = "x";
    append_page_list_entry_json(out, bare());
    EXPECT_EQ(out, "x" + nuvrel::base::json::compact(page_list_entry_object(bare())));
}

// The folder and archived flag read back from an entry's text are the page's own, whatever its
// title, tags and folder hold of those keys' names.
TEST(PageListJson, PlaceReadBackFromTheEntrysText) {
    std::vector<PageListEntry> entries{bare(), full()};
    for (auto& e : one_field_each()) entries.push_back(std::move(e));
    PageListEntry decoy = bare();
    decoy.meta.id = R"(,"archived":true,"folder":"id")";
    decoy.meta.title = R"(x","archived":true,"folder":"title)";
    decoy.meta.tags = {R"(,"folder":"tag")", "\\"};
    decoy.meta.folder = R"(f\"o","archived":true)";
    entries.push_back(decoy);
    decoy.meta.archived = true;
    decoy.meta.folder = "\\";
    entries.push_back(decoy);
    for (const auto& e : entries) {
        std::string text;
        append_page_list_entry_json(text, e);
        const ListedPlace place = listed_place_of(text);
        EXPECT_EQ(place.archived, e.meta.archived) << text;
        EXPECT_EQ(place.folder, nuvrel::base::json::compact(page_list_entry_object(e)["meta"]["folder"])) << text;
    }
}
