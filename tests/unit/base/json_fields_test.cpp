#include "base/json_fields.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json_text.hpp"

namespace json = nuvrel::base::json;

namespace {

struct Pair {
    std::string name;
    std::uint32_t count = 0;
};

std::expected<Pair, json::JsonError> read_pair(const json::Value& v) {
    return json::read_record<Pair>(v, "struct Pair", true, [](auto& r, auto& p) {
        r.required("name", p.name);
        r.required("count", p.count);
    });
}

TEST(JsonFields, RecordReadsItsFieldsAndFailsAsTheReaderDoes) {
    auto ok = json::read_text(R"({"name":"a","count":2})", read_pair);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->name, "a");
    EXPECT_EQ(ok->count, 2u);
    auto seq = json::read_text(R"(["b",3])", read_pair);
    ASSERT_TRUE(seq) << seq.error().to_string();
    EXPECT_EQ(seq->name, "b");
    auto missing = json::read_text(R"({"name":"a"})", read_pair);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing field `count` at line 1 column 12");
    auto object_only = json::read_text(R"(["b",3])", [](const json::Value& v) {
        return json::read_record<Pair>(v, "struct Pair", false, [](auto& r, auto& p) { r.required("name", p.name); });
    });
    EXPECT_FALSE(object_only);
}

TEST(JsonFields, NullableRecordIsNoneForNullOnly) {
    const auto read = json::nullable(read_pair);
    auto none = json::read_text("null", read);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto some = json::read_text(R"({"name":"a","count":1})", read);
    ASSERT_TRUE(some);
    ASSERT_TRUE(some->has_value());
    EXPECT_EQ((*some)->name, "a");
    EXPECT_FALSE(json::read_text("1", read));
}

TEST(JsonFields, ObjectsOfWritesOneObjectAnElementInOrder) {
    const std::vector<Pair> list{{"z", 1}, {"a", 2}};
    const auto out = json::objects_of(list, [](nlohmann::ordered_json& o, const Pair& p) {
        o["name"] = p.name;
        o["count"] = p.count;
    });
    EXPECT_EQ(json::compact(out), R"([{"name":"z","count":1},{"name":"a","count":2}])");
    EXPECT_EQ(json::compact(json::objects_of(std::vector<Pair>{}, [](auto&, const auto&) {})), "[]");
    EXPECT_EQ(json::compact(json::objects_of(list, [](auto&, const auto&) {})), "[{},{}]");
}

}  // namespace
