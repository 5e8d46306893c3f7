/*
 * Tests bulk generation through its two entry points, which differ in limits, option input and
 * error form. bulk_generate_for_command takes options as JSON text, keeps the count within 1 to
 * 1000 and returns errors as plain strings. bulk_generate_values takes a body with already parsed
 * options, stops at 100 and refuses with status 400 and a message. In both, the type name is
 * matched exactly and uuid ignores its options.
 */
#include "generator/bulk.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/json.hpp"
#include "crypto/random_source.hpp"

using namespace nuvrel::generator;
namespace json = nuvrel::base::json;

namespace {

// This is the version 4 form: the third group starts with 4, and the fourth with 8, 9, a or b,
// which carry the variant bits.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The parse result is used unchecked, so pass only text known to be valid JSON.
json::Value parsed(std::string_view text) {
    return json::parse(text)->root();
}

}  // namespace

TEST(BulkGenerateForCommand, CountsAndTypes) {
    // Counts out of range are adjusted, not refused: 0 gives 1 value and 5000 gives 1000. Unknown
    // fields and surrounding spaces in the options are accepted. A null shape stands for the UUID
    // pattern.
    struct Case {
        const char* type;
        std::uint64_t count;
        const char* options;
        std::size_t n;
        const char* shape;
    } cases[] = {
        {"pin", 0, R"({"length":6})", 1, "[0-9]{6}"},
        {"pin", 1000, R"( {"length":6,"colour":1} )", 1000, "[0-9]{6}"},
        {"password", 5000, R"({"length":8})", 1000, "[A-Za-z0-9]{8}"},
        {"passphrase", 3, R"({"word_count":3,"word_list":"bip39"})", 3, "[a-z]+-[a-z]+-[a-z]+"},
        {"memorable", 2, "{}", 2, "[a-z]{6}-[a-z]{2}"},
        {"uuid", 4, "", 4, nullptr},
        {"uuid", 2, "not json", 2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto r = bulk_generate_for_command(c.type, c.count, c.options);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->size(), c.n);
        for (const auto& v : *r) EXPECT_TRUE(std::regex_match(v, c.shape ? std::regex(c.shape) : kUuid)) << v;
    }
}

TEST(BulkGenerateForCommand, Refusals) {
    // The empty type comes with empty options, yet the error names the type, so the type is
    // checked before the options are parsed. Columns count from 1: in the trailing text case the
    // closing brace is column 12, the space 13 and the stray x 14.
    struct Case {
        const char* type;
        const char* options;
        const char* error;
    } cases[] = {
        {"PIN", R"({"length":6})", "Unknown generator type: PIN"},
        {"", "", "Unknown generator type: "},
        {"pin", "{}", "missing field `length` at line 1 column 2"},
        {"password", "{}", "missing field `length` at line 1 column 2"},
        {"passphrase", "{}", "missing field `word_count` at line 1 column 2"},
        {"pin", R"({"length":6} x)", "trailing characters at line 1 column 14"},
        {"pin", "", "EOF while parsing a value at line 1 column 0"},
        {"password", R"({"length":8,"uppercase":false,"lowercase":false,"numbers":false})",
         "At least one character category must be enabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto r = bulk_generate_for_command(c.type, 5, c.options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // Declared after the loop, so the cases above run with a working random source and the two
    // calls below do not.
    nuvrel::crypto::testing::ScopedRandomFailure fail;
    EXPECT_EQ(bulk_generate_for_command("uuid", 3, "").error(), "RNG failure");
    EXPECT_EQ(bulk_generate_for_command("pin", 3, R"({"length":6})").error(), "RNG failure");
}

TEST(BulkGenerateValues, RouteLimitsAndRefusals) {
    // Here 0 becomes 1 and 1000000 becomes 100. The option errors carry no line or column, unlike
    // those for the command, because the options arrive as a parsed value and not as text.
    struct Case {
        std::uint64_t count;
        const char* type;
        const char* options;  // null: left out (an empty object)
        std::size_t n;        // 0: refused with `error`
        const char* error;
    } cases[] = {
        {0, "pin", R"({"length":4})", 1, nullptr},
        {10, "memorable", nullptr, 10, nullptr},
        {100, "pin", R"({"length":4})", 100, nullptr},
        {1000000, "pin", R"({"length":4,"other":true})", 100, nullptr},
        {3, "uuid", "42", 3, nullptr},
        {3, "uuid", R"("text")", 3, nullptr},
        {3, "pin", nullptr, 0, "missing field `length`"},
        {3, "password", nullptr, 0, "missing field `length`"},
        {3, "passphrase", nullptr, 0, "missing field `word_count`"},
        {3, "password", "7", 0, "invalid type: integer `7`, expected struct PasswordOptions"},
        {3, "Password", nullptr, 0, "Unknown type: Password"},
        {3, "", nullptr, 0, "Unknown type: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        BulkGenerateBody body;
        body.count = c.count;
        body.type = c.type;
        // Without this assignment the body keeps its default options, which have to behave like an
        // empty object: memorable uses its defaults, and pin reports the missing length.
        if (c.options) body.options = parsed(c.options);
        auto r = bulk_generate_values(body);
        if (c.n) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->size(), c.n);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().status, 400);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    // The count is left untouched to check its default of 10.
    BulkGenerateBody absent;
    absent.type = "uuid";
    auto ten = bulk_generate_values(absent);
    ASSERT_TRUE(ten);
    ASSERT_EQ(ten->size(), 10u);
    for (const auto& u : *ten) EXPECT_TRUE(std::regex_match(u, kUuid)) << u;
}
