/*
 * Tests the composers for memorable passwords and PINs, along with the readers of their options.
 * Each case compares the generated text with a pattern and the reported entropy with a figure
 * worked out from the number of equally likely choices. Counts out of range are brought to the
 * nearest limit, and the entropy follows the count really used, not the one asked for. Bad options
 * fail in the reader, and a failing random source surfaces from the composers.
 */
#include "generator/memorable.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "base/json.hpp"
#include "crypto/random_source.hpp"

using namespace nuvrel::generator;
namespace json = nuvrel::base::json;

namespace {

// ASSERT cannot be used in a function that returns a value, so a reading error is recorded as a
// failure and the default options let the test run on.
MemorableOptions memorable_opts(std::string_view text) {
    auto r = json::read_text(text, &read_memorable_options);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r.value_or(MemorableOptions{});
}

// 18 consonants times 5 vowels make 90 syllables, the source of log2(90) in the figures below.
const std::string kSyl = "[bcdfghjklmnprstvwz][aeiou]";
const std::string kWord = "[A-Z][a-z]+";
const std::string kJoint = "[0-9]{2}[!@#$%&*?]";

}  // namespace

TEST(ComposeMemorable, ShapesAndFigures) {
    // A word is one of 195, about 7.61 bits. A joint is two digits and one of 8 symbols, and
    // log2(8) gives the 3. Two words and one joint come to 15.21 + 9.64 = 24.86 bits after
    // rounding.
    const double word = std::log2(195.0), joint = 2 * std::log2(10.0) + 3;
    // Syllables are kept within 3 to 8 and split by a hyphen after each three, so 5 gives 3 and 2,
    // while 9 becomes 8 and gives 3, 3 and 2. The pattern style stops at 4 words. Each style
    // ignores the other's count, and a null count means the default: 4 syllables or 2 words.
    struct Case {
        const char* options;
        std::string shape;
        double bits;
    } cases[] = {
        {"{}", "(" + kSyl + "){3}-(" + kSyl + ")", 4 * std::log2(90.0)},
        {R"({"syllable_count":1})", "(" + kSyl + "){3}", 3 * std::log2(90.0)},
        {R"({"syllable_count":5})", "(" + kSyl + "){3}-(" + kSyl + "){2}", 5 * std::log2(90.0)},
        {R"({"syllable_count":9})", "(" + kSyl + "){3}-(" + kSyl + "){3}-(" + kSyl + "){2}", 8 * std::log2(90.0)},
        {R"({"style":"pronounceable","word_count":4,"syllable_count":null})", "(" + kSyl + "){3}-(" + kSyl + ")",
         4 * std::log2(90.0)},
        {R"({"style":"pattern","word_count":null,"syllable_count":8})", kWord + kJoint + kWord, 2 * word + joint},
        {R"({"style":"pattern","word_count":3})", kWord + kJoint + kWord + kJoint + kWord, 3 * word + 2 * joint},
        {R"({"style":"pattern","word_count":10})", kWord + "(" + kJoint + kWord + "){3}", 4 * word + 3 * joint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // The output is random, so one match proves little; the entropy must be the same in each
        // round.
        for (int i = 0; i < 50; ++i) {
            auto g = compose_memorable(memorable_opts(c.options));
            ASSERT_TRUE(g);
            EXPECT_TRUE(std::regex_match(std::string(g->value.view()), std::regex(c.shape))) << g->value.view();
            EXPECT_DOUBLE_EQ(g->entropy_bits, c.bits);
        }
    }
    // Four syllables are 8 letters, and the hyphen makes 9.
    EXPECT_EQ(compose_memorable(memorable_opts("{}"))->value.size(), 9u);
    EXPECT_NEAR(compose_memorable(memorable_opts(R"({"syllable_count":4})"))->entropy_bits, 25.97, 0.005);
    EXPECT_NEAR(compose_memorable(memorable_opts(R"({"syllable_count":8})"))->entropy_bits, 51.93, 0.005);
    EXPECT_NEAR(compose_memorable(memorable_opts(R"({"style":"pattern"})"))->entropy_bits, 24.86, 0.005);
    EXPECT_NEAR(compose_memorable(memorable_opts(R"({"style":"pattern","word_count":3})"))->entropy_bits, 42.11, 0.005);
    EXPECT_NEAR(compose_memorable(memorable_opts(R"({"style":"pattern","word_count":4})"))->entropy_bits, 59.36, 0.005);
}

TEST(ComposePin, LengthsAndFigures) {
    // Lengths are kept within 4 to 12: 0 becomes 4 and 20 becomes 12. Each digit adds about 3.32
    // bits, so even the longest PIN rates no better than Fair.
    struct Case {
        std::size_t asked, digits;
        const char* label;
    } cases[] = {{0, 4, "Very Weak"}, {6, 6, "Very Weak"}, {12, 12, "Fair"}, {20, 12, "Fair"}};
    for (const auto& c : cases) {
        auto g = compose_pin(c.asked);
        ASSERT_TRUE(g);
        EXPECT_TRUE(
            std::regex_match(std::string(g->value.view()), std::regex("[0-9]{" + std::to_string(c.digits) + "}")));
        EXPECT_DOUBLE_EQ(g->entropy_bits, static_cast<double>(c.digits) * std::log2(10.0));
        EXPECT_EQ(g->strength.label, c.label);
    }
    EXPECT_NEAR(compose_pin(6)->entropy_bits, 19.93, 0.005);
    EXPECT_NEAR(compose_pin(12)->entropy_bits, 39.86, 0.005);
}

TEST(ComposeMemorable, ReadingAndFailure) {
    // The column tells where reading stopped: 16 is the closing quote of the unknown style, 10 the
    // first letter of null, and 20 the last digit of -1.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"style":"words"})", "unknown variant `words`, expected `pronounceable` or `pattern` at line 1 column 16"},
        {R"({"style":null})", "expected value at line 1 column 10"},  // null is refused
        {R"({"syllable_count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = json::read_text(c.text, &read_memorable_options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(json::read_text("{}", &read_pin_options).error().to_string(),
              "missing field `length` at line 1 column 2");
    // Reading options needs no randomness, so memorable_opts still works under the fault and the
    // error comes from composing.
    nuvrel::crypto::testing::ScopedRandomFailure fail;
    EXPECT_EQ(compose_memorable(memorable_opts("{}")).error(), "RNG failure");
    EXPECT_EQ(compose_memorable(memorable_opts(R"({"style":"pattern"})")).error(), "RNG failure");
    EXPECT_EQ(compose_pin(6).error(), "RNG failure");
}
