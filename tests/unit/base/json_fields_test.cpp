/*
 * Exercises reading and writing small structs as JSON, both through reader functions written out
 * call by call and through constant field tables. Text goes to read_text together with a reader,
 * and comes back as either a filled struct or an error that carries its line and column. kNote
 * nests kPairFields for its list, just as read_note_by_hand nests read_pair, so the two routes
 * cover the same shape and can be held against each other. Writing goes the other way: a struct
 * becomes an ordered JSON value, which compact turns into text.
 */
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

// The `true` lets the record also come as an array, whose items are matched to the calls by
// position: `["b",3]` gives name "b" and count 3. Swapping the two calls would therefore change
// what the array form means.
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
    // A missing field is placed at the closing brace, since only there is it certain that the name
    // will not come: `{"name":"a"}` is 12 characters long.
    EXPECT_EQ(missing.error().to_string(), "missing field `count` at line 1 column 12");
    auto object_only = json::read_text(R"(["b",3])", [](const json::Value& v) {
        return json::read_record<Pair>(v, "struct Pair", false, [](auto& r, auto& p) { r.required("name", p.name); });
    });
    EXPECT_FALSE(object_only);
}

TEST(JsonFields, NullableRecordIsNoneForNullOnly) {
    // The result has two layers: the outer one says whether reading worked, the inner one whether
    // there was a record. For null the first is set and the second is empty.
    const auto read = json::nullable(read_pair);
    auto none = json::read_text("null", read);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto some = json::read_text(R"({"name":"a","count":1})", read);
    ASSERT_TRUE(some);
    ASSERT_TRUE(some->has_value());
    EXPECT_EQ((*some)->name, "a");
    // A value other than null goes on to read_pair, which refuses the number.
    EXPECT_FALSE(json::read_text("1", read));
}

TEST(JsonFields, ObjectsOfWritesOneObjectAnElementInOrder) {
    // "z" comes before "a" so that sorting the elements would show up. The keys also rely on
    // ordered_json keeping insertion order; sorted keys would put count before name.
    const std::vector<Pair> list{{"z", 1}, {"a", 2}};
    const auto out = json::objects_of(list, [](nlohmann::ordered_json& o, const Pair& p) {
        o["name"] = p.name;
        o["count"] = p.count;
    });
    EXPECT_EQ(json::compact(out), R"([{"name":"z","count":1},{"name":"a","count":2}])");
    EXPECT_EQ(json::compact(json::objects_of(std::vector<Pair>{}, [](auto&, const auto&) {})), "[]");
    // Each element starts as an empty object, so a callback that adds nothing still yields `{}`
    // rather than null.
    EXPECT_EQ(json::compact(json::objects_of(list, [](auto&, const auto&) {})), "[{},{}]");
}

struct Note {
    std::string title;
    std::optional<std::string> author;    // written as null when none
    std::vector<std::string> tags;        // written only when not empty
    std::optional<std::uint32_t> rating;  // written only when set
    std::vector<Pair> pairs;
};

constexpr json::Record kPairFields{
    "struct Pair",
    json::kObjectOrArray,
    json::field("name", &Pair::name),
    json::field("count", &Pair::count),
};

// The order of the fields sets both the positions in the array form and the order of the output.
// The title is read under either name but written as "title". An empty SkipEmpty field is left
// out, while an empty Optional one is still written, as null or `[]`.
constexpr json::Record kNote{
    "struct Note",
    json::kObjectOrArray,
    json::field(json::Aliased{"title", "name"}, &Note::title),
    json::field("author", &Note::author, json::Presence::Optional),
    json::field("tags", &Note::tags, json::Presence::SkipEmpty),
    json::field("rating", &Note::rating, json::Presence::SkipEmpty),
    json::field("pairs", &Note::pairs, json::Presence::Optional, json::list_of(kPairFields)),
};

// The same record read field by field by hand, as the tables replace.
std::expected<Note, json::JsonError> read_note_by_hand(const json::Value& v) {
    // Names, order and array form must stay in step with kNote, or the comparison below fails.
    return json::read_record<Note>(v, "struct Note", true, [](auto& r, auto& n) {
        r.required(json::Aliased{"title", "name"}, n.title);
        r.optional("author", n.author);
        r.optional("tags", n.tags);
        r.optional("rating", n.rating);
        r.optional("pairs", n.pairs, json::array_of(read_pair));
    });
}

TEST(JsonFields, TableReadsAsTheFieldsByHand) {
    for (const char* text : {
             R"({"title":"t","author":"a","tags":["x"],"rating":3,"pairs":[{"name":"p","count":1}]})",
             R"({"name":"t"})",
             R"(["t",null,["x"],4,[["p",2]]])",
             R"(["t"])",
             R"({"author":"a"})",
             R"({"title":"t","title":"u"})",
             R"({"title":"t","name":"u"})",
             R"({"title":1,"rating":-1})",
             R"({"title":"t","pairs":[{"name":"p"}]})",
             R"({"title":"t","pairs":{}})",
             R"(5)",
             R"([])",
         }) {
        const auto table = json::read_text(text, kNote.reader());
        const auto hand = json::read_text(text, read_note_by_hand);
        // Stops the test on disagreement, because the lines below take the value or the error from
        // both results.
        ASSERT_EQ(table.has_value(), hand.has_value()) << text;
        if (!table) {
            EXPECT_EQ(table.error().to_string(), hand.error().to_string()) << text;
            continue;
        }
        EXPECT_EQ(table->title, hand->title) << text;
        EXPECT_EQ(table->author, hand->author) << text;
        EXPECT_EQ(table->tags, hand->tags) << text;
        EXPECT_EQ(table->rating, hand->rating) << text;
        // Pair has no equality operator, so the lists are compared by length.
        EXPECT_EQ(table->pairs.size(), hand->pairs.size()) << text;
    }
}

TEST(JsonFields, TableWritesInItsOrderNoneAsNullOrLeftOut) {
    Note n;
    n.title = "t";
    EXPECT_EQ(json::compact(kNote.object(n)), R"({"title":"t","author":null,"pairs":[]})");
    n.author = "a";
    n.tags = {"x", "y"};
    // A rating of 0 is still set, so it is written: SkipEmpty looks at whether the optional holds
    // a value, not at whether that value is zero.
    n.rating = 0;
    n.pairs = {{"p", 2}};
    EXPECT_EQ(json::compact(kNote.object(n)),
              R"({"title":"t","author":"a","tags":["x","y"],"rating":0,"pairs":[{"name":"p","count":2}]})");
    EXPECT_EQ(json::compact(kPairFields.objects(std::vector<Pair>{{"a", 1}, {"b", 2}})),
              R"([{"name":"a","count":1},{"name":"b","count":2}])");
}

}  // namespace
