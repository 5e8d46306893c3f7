/*
 * Checks JSON parsing, typed reading, record reading and conversion to and from nlohmann values,
 * largely by comparing exact error texts with their line and column. Text is parsed into a
 * document whose root value is handed to a reader; read_text joins both steps and places the
 * reader's errors. Small helpers reduce a result to "ok" or its error text, so that many tests are
 * plain tables of input and expected string. An ObjectReader takes its fields one by one and gives
 * its verdict only in finish, which has to come after the last field. Parsing has a default mode
 * and the kRecordFiles mode, which differ in some error texts, in the nesting limit and in how
 * numbers are kept.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json_nlohmann.hpp"

namespace json = nuvrel::base::json;
using json::Kind;

namespace {

// "ok" stands for success, so one string comparison covers both outcomes and a text that is
// wrongly accepted shows up as a mismatch.
std::string parse_error(std::string_view text) {
    auto r = json::parse(text);
    return r ? std::string("ok") : r.error().to_string();
}

// The initial values double as the defaults: a field that is absent from the text leaves its
// member untouched, so upper stays true.
struct Options {
    std::uint32_t length = 0;
    bool upper = true;
    std::optional<std::string> kind;
    std::vector<std::string> words;
};

// The field calls return nothing that is checked here; a failure in one of them surfaces in
// finish, so the struct must not be used before that. With allow_sequence the order of the calls
// is also the order of the array items.
std::expected<Options, json::JsonError> read_options(const json::Value& v, bool allow_sequence = false) {
    Options o;
    json::ObjectReader r(v, "struct Options", allow_sequence);
    r.required("length", o.length);
    r.optional("upper", o.upper);
    r.optional("kind", o.kind);
    r.optional("words", o.words);
    if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
    return o;
}

// Goes through read_text rather than parse, so that record errors and characters after the value
// are both covered, along with which of them is reported first.
std::string options_error(std::string_view text, bool allow_sequence = false) {
    auto r = json::read_text(text, [&](const json::Value& v) { return read_options(v, allow_sequence); });
    return r ? std::string("ok") : r.error().to_string();
}

// T decides both the accepted range and the type name in the message: `256` read as std::uint8_t
// fails with "expected u8".
template <class T>
std::string read_error(std::string_view text) {
    auto r = json::read_text(text, [](const json::Value& v) { return json::read_as<T>(v); });
    return r ? std::string("ok") : r.error().to_string();
}

}  // namespace

TEST(JsonParse, SyntaxErrorsNameTheProblemAndItsPlace) {
    // Columns count from 1, and running out of text is placed at the last character read, so an
    // empty text gives column 0 and `[1,2` gives column 4. A trailing comma is placed at the
    // bracket after it: column 4 for `[1,]`. Of 200 opening brackets, the 128th is the one
    // refused.
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n  x", "trailing characters at line 2 column 3"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "invalid number at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e999", "number out of range at line 1 column 5"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        {std::string(200, '['), "recursion limit exceeded at line 1 column 128"},
        {" \t\r\n{\"a\": [1, -2, 1.5e3, true, false, null, \"s\"]} \n", "ok"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_error(text), want) << "input: " << text;
}

// In this mode 1e999 parses, as the range of a number is not checked yet. Nesting may reach 129
// arrays if the innermost closes at once; another bracket or the end of the text after the 129th
// gives the recursion error at column 129.
TEST(JsonParse, RecordFilesKeepTheSyntaxErrorsTheyHaveAlwaysReported) {
    // Where these differ from the default reading above, the vault's record files keep their texts.
    const std::pair<std::string, std::string> cases[] = {
        {"[", "EOF while parsing a value at line 1 column 1"},
        {"[1,]", "expected value at line 1 column 4"},
        {"{\"a\":1,}", "key must be a string at line 1 column 8"},
        {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 1"},
        {"01", "invalid number at line 1 column 1"},
        {"1.", "invalid number at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 2"},
        {"1e", "invalid number at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 3"},
        {"1e999", "ok"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 7"},
        {"\"\\uD800", "unexpected end of hex escape at line 1 column 7"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {std::string(129, '[') + std::string(129, ']'), "ok"},
        {std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
        {std::string(130, '[') + std::string(130, ']'), "recursion limit exceeded at line 1 column 129"},
        // The same as everywhere:
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
    };
    for (const auto& [text, want] : cases) {
        auto r = json::parse(text, json::kRecordFiles);
        EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), want) << "input: " << text;
    }
}

TEST(JsonParse, ValuesKeepTheirKindsAndMemberOrder) {
    auto doc = json::parse(
        R"({"z":[1,-2,1.5,true,null,"s\u00e9\ud83d\ude00",{}],"a":18446744073709551615,"b":18446744073709551616,"c":-0,"z":2})");
    ASSERT_TRUE(doc) << doc.error().to_string();
    const auto& root = doc->root();
    ASSERT_EQ(root.kind(), Kind::Object);
    // Both members named "z" stay in the list, so five members are expected for four distinct
    // names.
    ASSERT_EQ(root.members().size(), 5u);
    EXPECT_EQ(root.members()[0].key, "z");
    EXPECT_EQ(root.members()[1].key, "a");
    const auto& items = root.members()[0].value.items();
    ASSERT_EQ(items.size(), 7u);
    // Whole numbers are Unsigned unless they carry a minus sign, which makes them Signed.
    EXPECT_EQ(items[0].kind(), Kind::Unsigned);
    EXPECT_EQ(items[1].kind(), Kind::Signed);
    EXPECT_EQ(items[1].as_i64(), -2);
    EXPECT_EQ(items[2].kind(), Kind::Float);
    EXPECT_EQ(items[5].as_string(), "s\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(root.members()[1].value.as_u64(), 18446744073709551615ull);
    EXPECT_EQ(root.members()[2].value.kind(), Kind::Float);  // wider than 64 bits
    // An integer has no negative zero, so -0 is kept as a Float to hold on to its sign.
    EXPECT_EQ(root.members()[3].value.kind(), Kind::Float);
    EXPECT_EQ(root.find("z")->as_u64(), 2u);  // the last of a repeated name
    // An absent name gives a null pointer, so a result of find needs a check before use.
    EXPECT_EQ(root.find("nothing"), nullptr);
}

TEST(JsonValue, UnexpectedValuesAreNamedLikeTheReaderNamesThem) {
    // Whole floats get a ".0" and no exponent, so 1e20 is spelled out in full.
    // 18446744073709551616 shows as 18446744073709552000.0, the shortest digits that still
    // identify the double, filled up with zeros. Strings are quoted with escapes, while arrays and
    // objects are named by kind alone.
    const std::pair<std::string, std::string> cases[] = {
        {"5", "integer `5`"},
        {"-7", "integer `-7`"},
        {"1.5", "floating point `1.5`"},
        {"1.0", "floating point `1.0`"},
        {"1e20", "floating point `100000000000000000000.0`"},
        {"1e-7", "floating point `0.0000001`"},
        {"-0", "floating point `-0.0`"},
        {"18446744073709551616", "floating point `18446744073709552000.0`"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"null", "null"},
        {R"("a\"b\n\\")", R"(string "a\"b\n\\")"},
        {R"("\u0001")", R"(string "\u{1}")"},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& [text, want] : cases) {
        auto doc = json::parse(text);
        // Ends the test here on a failed parse, as the next line uses the document.
        ASSERT_TRUE(doc) << text;
        EXPECT_EQ(doc->root().unexpected(), want) << text;
    }
}

// "invalid value" means the right kind of number but out of range; "invalid type" means another
// kind altogether. A scalar is placed at its last character, so 256 is at column 3, while an array
// or object is placed just before its opening bracket, so `{}` at the start is at column 0.
TEST(JsonRead, PrimitiveTypesAndIntegerWidths) {
    EXPECT_EQ(read_error<std::uint8_t>("255"), "ok");
    EXPECT_EQ(read_error<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
    EXPECT_EQ(read_error<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16 at line 1 column 5");
    EXPECT_EQ(read_error<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 2");
    EXPECT_EQ(read_error<std::uint32_t>("4294967295"), "ok");
    EXPECT_EQ(read_error<std::uint32_t>("4294967296"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
    EXPECT_EQ(read_error<std::uint32_t>("\"abc\""), "invalid type: string \"abc\", expected u32 at line 1 column 5");
    EXPECT_EQ(read_error<std::uint32_t>("2.0"), "invalid type: floating point `2.0`, expected u32 at line 1 column 3");
    EXPECT_EQ(read_error<std::uint64_t>("18446744073709551615"), "ok");
    // One above the largest u64 has already become a Float in parsing, so this is a wrong type
    // rather than a value out of range.
    EXPECT_EQ(read_error<std::uint64_t>("18446744073709551616"),
              "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20");
    EXPECT_EQ(read_error<std::int64_t>("-9223372036854775808"), "ok");
    // This still fits in 64 unsigned bits, so it stays an integer and fails on range, unlike the
    // u64 case above.
    EXPECT_EQ(read_error<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    EXPECT_EQ(read_error<std::int32_t>("-2147483649"),
              "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
    EXPECT_EQ(read_error<std::string>("5"), "invalid type: integer `5`, expected a string at line 1 column 1");
    EXPECT_EQ(read_error<std::string>("null"), "invalid type: null, expected a string at line 1 column 4");
    EXPECT_EQ(read_error<bool>("\"x\""), "invalid type: string \"x\", expected a boolean at line 1 column 3");
    EXPECT_EQ(read_error<bool>("{}"), "invalid type: map, expected a boolean at line 1 column 0");
    EXPECT_EQ(read_error<double>("true"), "invalid type: boolean `true`, expected f64 at line 1 column 4");
    EXPECT_EQ(read_error<double>("7"), "ok");
    // The error of the element passes up unchanged: 300 ends at column 8, counting the leading
    // space.
    EXPECT_EQ(read_error<std::vector<std::uint8_t>>(" [1, 300]"),
              "invalid value: integer `300`, expected u8 at line 1 column 8");
    EXPECT_EQ(read_error<std::vector<std::string>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // template.
    EXPECT_EQ((read_error<std::map<std::string, bool>>("[]")),
              "invalid type: sequence, expected a map at line 1 column 0");
    EXPECT_EQ(read_error<std::optional<std::string>>("null"), "ok");
    // Anything but null is read as the inner type, so the message asks for a string and does not
    // mention null.
    EXPECT_EQ(read_error<std::optional<std::string>>("1"),
              "invalid type: integer `1`, expected a string at line 1 column 1");
}

TEST(JsonRead, NumbersKeptAsWrittenAreCheckedWhenRead) {
    // The checks inside use EXPECT because a fatal ASSERT can only return from a function without
    // a result, and this one returns a string.
    const auto read = [](std::string_view text, auto reader) {
        auto doc = json::parse(text, json::kRecordFiles);
        EXPECT_TRUE(doc) << text;
        EXPECT_EQ(doc->root().kind(), Kind::Number) << text;
        auto r = reader(doc->root());
        return r ? std::string("ok") : r.error().to_string();
    };
    const auto u16 = json::read_as<std::uint16_t>;
    const auto u64 = json::read_as<std::uint64_t>;
    const auto i32 = json::read_as<std::int32_t>;
    const auto text = json::read_as<std::string>;
    EXPECT_EQ(read("65535", u16), "ok");
    EXPECT_EQ(read("65536", u16), "invalid value: integer `65536`, expected u16 at line 1 column 5");
    // The minus sign alone rules out an unsigned type, even for zero; the signed read of the same
    // text below succeeds.
    EXPECT_EQ(read("-0", u16), "invalid value: integer `-0`, expected u16 at line 1 column 2");
    // The number is still held as text, so the message quotes `1.50` with its last zero instead of
    // a reformatted value.
    EXPECT_EQ(read("1.50", u16), "invalid type: floating point `1.50`, expected u16 at line 1 column 4");
    EXPECT_EQ(read("1E5", u16), "invalid type: floating point `1E5`, expected u16 at line 1 column 3");
    EXPECT_EQ(read("18446744073709551615", u64), "ok");
    // Here the digits are still known to be an integer, so the fault is one of range; in the
    // default mode the same text is a Float and fails on type.
    EXPECT_EQ(read("18446744073709551616", u64),
              "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20");
    EXPECT_EQ(read("-0", i32), "ok");
    EXPECT_EQ(read("-2147483649", i32), "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
    EXPECT_EQ(read("-5", text), "invalid type: integer `-5`, expected a string at line 1 column 2");

    // Converting to double happens only on reading: 1e999 overflows to infinity, and -1e-999
    // underflows to negative zero.
    auto big = json::parse("[1e999, -1e-999, 2.50, 7]", json::kRecordFiles);
    ASSERT_TRUE(big);
    const auto doubles = json::read_as<std::vector<double>>(big->root());
    ASSERT_TRUE(doubles);
    EXPECT_EQ(*doubles, (std::vector<double>{INFINITY, -0.0, 2.5, 7.0}));
    // Negative zero equals zero, so the comparison above would not notice a lost sign.
    EXPECT_TRUE(std::signbit((*doubles)[1]));
    // JSON has no infinity, so the dump writes null for it. The 7 stays an integer and is not
    // written as 7.0.
    EXPECT_EQ(json::to_nlohmann(big->root()).dump(), "[null,-0.0,2.5,7]");
}

TEST(JsonRead, ArrayOfReadsEveryElementAndStopsAtTheFirstFault) {
    // array_of turns a reader for one element into a reader for the whole array, and adds the
    // check that the value is an array.
    const auto counts = json::array_of([](const json::Value& v) { return json::read_as<std::uint8_t>(v); });
    const auto run = [&](std::string_view text) {
        auto doc = json::parse(text);
        EXPECT_TRUE(doc) << text;
        auto r = counts(doc->root());
        if (!r) return r.error().to_string();
        std::string out;
        for (auto n : *r) out += std::to_string(n) + ";";
        return out;
    };
    EXPECT_EQ(run("[]"), "");
    EXPECT_EQ(run("[1, 2, 3]"), "1;2;3;");
    // Reading stops at 256, which ends at column 7, so the wrong type of the third element is not
    // reported.
    EXPECT_EQ(run("[1, 256, \"x\"]"), "invalid value: integer `256`, expected u8 at line 1 column 7");
    EXPECT_EQ(run(" {}"), "invalid type: map, expected a sequence at line 1 column 1");
    EXPECT_EQ(run("7"), "invalid type: integer `7`, expected a sequence at line 1 column 1");

    // Elements read by a reader of another error type; the array itself is the caller's to check.
    auto doc = json::parse("[\"a\", 5, null]");
    ASSERT_TRUE(doc);
    int calls = 0;
    // The error type is the caller's own, here an int holding the number of calls so far. The 5
    // fails on the second call, so the error is 2 and the null after it is not visited.
    auto names = json::read_items(doc->root(), [&](const json::Value& v) -> std::expected<std::string, int> {
        ++calls;
        if (v.kind() != Kind::String) return std::unexpected(calls);
        return v.as_string();
    });
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error(), 2);
    EXPECT_EQ(calls, 2);
}

TEST(JsonRead, MapKeepsTheLastOfARepeatedName) {
    auto doc = json::parse(R"({"b":true,"a":true,"b":false})");
    auto m = json::read_as<std::map<std::string, bool>>(doc->root());
    ASSERT_TRUE(m);
    // The map takes repeated names, with the later value replacing the earlier one, where
    // ObjectReader reports a repeated field as a duplicate.
    EXPECT_EQ(m->size(), 2u);
    EXPECT_FALSE(m->at("b"));
}

TEST(JsonObjectReader, RecordErrorsInDocumentOrderThenMissingFields) {
    // Members are checked in the order of the text and missing fields come last, so
    // `{"upper":"x"}` reports upper although length is absent too. A duplicate is placed at the
    // end of the second name, column 20 for `{"length":5,"length":6}`. Unknown names are skipped,
    // even when repeated. Null suits the optional kind but not the plain bool upper.
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "missing field `length` at line 1 column 2"},
        {"{\n}", "missing field `length` at line 2 column 1"},
        {R"({"length":"abc"})", "invalid type: string \"abc\", expected u32 at line 1 column 15"},
        {R"({"length":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
        {R"({"length":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
        {R"({"length":[1]})", "invalid type: sequence, expected u32 at line 1 column 10"},
        {R"({"length":5,"length":6})", "duplicate field `length` at line 1 column 20"},
        {R"({"length":5,"upper":null})", "invalid type: null, expected a boolean at line 1 column 24"},
        {R"({"length":5,"kind":5})", "invalid type: integer `5`, expected a string at line 1 column 20"},
        {R"({"length":5,"words":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 23"},
        {R"({"upper":"x","length":1,"length":2})",
         "invalid type: string \"x\", expected a boolean at line 1 column 12"},
        {R"({"length":1,"length":2,"upper":"x"})", "duplicate field `length` at line 1 column 20"},
        {R"({"upper":"x"})", "invalid type: string \"x\", expected a boolean at line 1 column 12"},
        {"[]", "invalid type: sequence, expected struct Options at line 1 column 0"},
        {"\"x\"", "invalid type: string \"x\", expected struct Options at line 1 column 3"},
        {"{\n  \"length\": \"x\"\n}", "invalid type: string \"x\", expected u32 at line 2 column 15"},
        {R"({"length":1,"other":{"deep":[1,2]},"other":1,"kind":null})", "ok"},
        // Reading errors come before characters after the value, broken values before both.
        {"{} x", "missing field `length` at line 1 column 2"},
        {R"({"length":1} x)", "trailing characters at line 1 column 14"},
        {R"({"length":"x")", "EOF while parsing an object at line 1 column 13"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(options_error(text), want) << "input: " << text;
}

TEST(JsonObjectReader, AFieldUnderEitherOfTwoNames) {
    auto read = [](std::string_view text) -> std::string {
        auto doc = json::parse(text);
        if (!doc) return doc.error().to_string();
        std::uint32_t used = 0;
        std::string kind = "none";
        json::ObjectReader r(doc->root(), "struct Usage");
        // Both names count as one field, so giving both is a duplicate in either order. Errors use
        // the first name, even when the text held only the second: `{"total":1,"used":2}`
        // complains about `used`.
        r.required(json::Aliased{"used", "total"}, used);
        r.optional(json::Aliased{"kind", "type"}, kind);
        if (auto ok = r.finish(); !ok) return ok.error().to_string();
        return std::to_string(used) + " " + kind;
    };
    const std::pair<std::string, std::string> cases[] = {
        {R"({"used":1})", "1 none"},
        {R"({"total":2,"type":"t"})", "2 t"},
        {R"({"used":1,"kind":"k"})", "1 k"},
        {R"({"used":1,"total":2})", "duplicate field `used` at line 1 column 17"},
        {R"({"total":1,"used":2})", "duplicate field `used` at line 1 column 17"},
        {R"({"kind":"k","type":"t","used":1})", "duplicate field `kind` at line 1 column 18"},
        {R"({"type":5,"used":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"kind":"k"})", "missing field `used` at line 1 column 12"},
        {R"({"":1})", "missing field `used` at line 1 column 6"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(read(text), want) << "input: " << text;
}

TEST(JsonObjectReader, FieldsAreReadAndDefaultsKept) {
    // The members stand in another order than the calls in read_options, which matters only in the
    // array form.
    auto doc = json::parse(R"({"words":["a","b"],"length":12,"kind":"pin","unknown":{}})");
    auto o = read_options(doc->root());
    ASSERT_TRUE(o);
    EXPECT_EQ(o->length, 12u);
    EXPECT_TRUE(o->upper);
    EXPECT_EQ(o->kind, std::optional<std::string>("pin"));
    EXPECT_EQ(o->words, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonObjectReader, SequenceFormWhenAllowed) {
    // Items are matched by position, and trailing optional fields may be left off, keeping their
    // defaults.
    EXPECT_EQ(options_error("[3]", true), "ok");
    EXPECT_EQ(options_error("[3, false, \"k\", []]", true), "ok");
    // The expected length in the message is the number of fields declared in read_options,
    // including the optional ones.
    EXPECT_EQ(options_error("[]", true),
              "invalid length 0, expected struct Options with 4 elements at line 1 column 2");
    EXPECT_EQ(options_error("[\"x\"]", true), "invalid type: string \"x\", expected u32 at line 1 column 4");
    EXPECT_EQ(options_error("[3]", false), "invalid type: sequence, expected struct Options at line 1 column 0");
    auto doc = json::parse("[7, false]");
    auto o = read_options(doc->root(), true);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->length, 7u);
    EXPECT_FALSE(o->upper);
}

TEST(JsonObjectReader, NestedRecordsThroughAReaderFunction) {
    struct Outer {
        Options inner;
        std::vector<Options> list;
    };
    auto read_outer = [](const json::Value& v) -> std::expected<Outer, json::JsonError> {
        Outer o;
        json::ObjectReader r(v, "struct Outer");
        // The lambda is needed because read_options takes two parameters; passed directly as a
        // function it would lose its default argument and could not be called with the value
        // alone.
        r.required("inner", o.inner, [](const json::Value& x) { return read_options(x); });
        r.optional("list", o.list, [](const json::Value& x) -> std::expected<std::vector<Options>, json::JsonError> {
            // A custom reader gets whatever value the text holds, so it has to check for an array
            // itself before walking the items.
            if (x.kind() != Kind::Array) return std::unexpected(json::invalid_type(x, "a sequence"));
            std::vector<Options> out;
            for (auto& item : x.items()) {
                auto one = read_options(item);
                if (!one) return std::unexpected(one.error());
                out.push_back(*one);
            }
            return out;
        });
        if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
        return o;
    };
    auto err = [&](std::string_view text) {
        auto r = json::read_text(text, read_outer);
        return r ? std::string("ok") : r.error().to_string();
    };
    // The inner error keeps its own place: column 45 is the closing brace of the empty second list
    // element, not the end of the outer record.
    EXPECT_EQ(err(R"({"inner":{"length":2},"list":[{"length":1},{}]})"), "missing field `length` at line 1 column 45");
    EXPECT_EQ(err(R"({"inner":5})"), "invalid type: integer `5`, expected struct Options at line 1 column 10");
    EXPECT_EQ(err(R"({"list":[]})"), "missing field `inner` at line 1 column 11");
    EXPECT_EQ(err(R"({"inner":{"length":2}})"), "ok");
}

TEST(JsonErrors, UnknownVariantAndPlainValues) {
    auto doc = json::parse(R"("shred")");
    // The wording follows the number of choices: "one of" with three, "or" with two, and the bare
    // name with one. The message member leaves out the position that to_string adds.
    EXPECT_EQ(json::unknown_variant(doc->root(), {"rename", "delete", "merge"}).to_string(),
              "unknown variant `shred`, expected one of `rename`, `delete`, `merge` at line 1 column 7");
    EXPECT_EQ(json::unknown_variant(doc->root(), {"a", "b"}).message, "unknown variant `shred`, expected `a` or `b`");
    EXPECT_EQ(json::unknown_variant(doc->root(), {"a"}).message, "unknown variant `shred`, expected `a`");
    auto variant = [](std::string_view text) {
        auto r = json::read_text(text, [](const json::Value& v) {
            // The result is the index in the list, so "merge" gives 2, and reordering the names
            // changes what callers get. Matching is case-sensitive.
            return json::read_variant(v, {"rename", "delete", "merge"});
        });
        return r ? std::to_string(*r) : r.error().to_string();
    };
    EXPECT_EQ(variant(R"("merge")"), "2");
    EXPECT_EQ(variant(R"("Merge")"),
              "unknown variant `Merge`, expected one of `rename`, `delete`, `merge` at line 1 column 7");
    EXPECT_EQ(variant(" 5"), "expected value at line 1 column 2");
    // A number built in code is reported by type, where the same number read from text above gives
    // "expected value".
    EXPECT_EQ(json::read_variant(json::Value::unsigned_integer(5), {"a"}).error().to_string(),
              "invalid type: integer `5`, expected string or map");
    // Values built in code have no place in a text: no position suffix.
    auto v = json::Value::string("abc");
    EXPECT_EQ(json::invalid_type(v, "u32").to_string(), "invalid type: string \"abc\", expected u32");
    const auto empty = json::Value::object({});
    json::ObjectReader r(empty, "struct X");
    std::string s;
    r.required("name", s);
    EXPECT_EQ(r.finish().error().to_string(), "missing field `name`");
}

TEST(JsonNlohmann, ConvertsBothWaysWithoutPositions) {
    // An ordered value keeps b before a, so the equal dumps also show that the order of members
    // survives the way there and back.
    auto j = nlohmann::ordered_json::parse(R"({"b":1,"a":[-1,1.5,"x",null,true],"length":"abc"})");
    auto v = json::from_nlohmann(j);
    EXPECT_EQ(json::to_nlohmann(v).dump(), j.dump());
    Options o;
    json::ObjectReader r(v, "struct Options");
    r.required("length", o.length);
    // Values converted from nlohmann have no place in a text, so the error comes without line and
    // column.
    EXPECT_EQ(r.finish().error().to_string(), "invalid type: string \"abc\", expected u32");
    auto doc = json::parse(R"({"z":1,"a":{"k":[2]}})");
    EXPECT_EQ(json::to_nlohmann(doc->root()).dump(), R"({"z":1,"a":{"k":[2]}})");
}
