/*
 * Feeds JSON options through the reader into the password composer and checks length, alphabet,
 * entropy and error texts. Values are random, so the tests count how many characters fall in a
 * known set, and repeat the draw where one run could pass by luck. The rules under test: the
 * length is clamped, the enabled classes less the excluded characters form the pool, and the
 * entropy follows from the distinct characters in that pool. The index draws beneath are tested on
 * their own at the end.
 */
#include "generator/password.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/json.hpp"
#include "crypto/random_source.hpp"
#include "generator/draws.hpp"

using namespace nuvrel::generator;
namespace json = nuvrel::base::json;

namespace {

constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";

PasswordOptions password_opts(std::string_view text) {
    auto doc = json::parse(text);
    EXPECT_TRUE(doc.has_value());
    auto o = read_password_options(doc->root());
    EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().to_string());
    return o.value_or(PasswordOptions{});
}

// A composer error marks the test as failed and yields an empty string. The characters are copied
// out because the view refers to g, which ends here.
std::string make(std::string_view text) {
    auto g = compose_password(password_opts(text));
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error());
    return g ? std::string(g->value.view()) : std::string();
}

// Counts each occurrence, so a result equal to s.size() means that s holds nothing outside set.
std::size_t count_in(std::string_view s, std::string_view set) {
    return std::count_if(s.begin(), s.end(), [&](char c) { return set.find(c) != std::string_view::npos; });
}

}  // namespace

TEST(ComposePassword, LengthsAndClasses) {
    // 200 equal characters make a pool with one distinct character: log2(1) = 0 bits, whatever the
    // length.
    const std::string only_bangs = R"({"length":32,"uppercase":false,"lowercase":false,"numbers":false,"special":true,)"
                                   R"("custom_special":")" +
                                   std::string(200, '!') + "\"}";
    struct Case {
        std::string options;
        std::size_t length;
        double bits_per_char;
        // Empty where the characters are not checked.
        std::string_view alphabet;
    } cases[] = {
        {R"({"length":0})", 4, std::log2(62.0), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
        {R"({"length":3})", 4, std::log2(62.0), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
        {R"({"length":129})", 128, std::log2(62.0), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
        {R"({"length":1000,"uppercase":false,"lowercase":false})", 128, std::log2(10.0), kDigits},
        {R"({"length":20,"uppercase":false,"lowercase":false,"exclude_ambiguous":true})", 20, 3, "23456789"},
        {R"({"length":16,"special":true})", 16, std::log2(90.0), ""},
        {R"({"length":12,"special":true,"custom_special":""})", 12, std::log2(62.0),
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
        // A character the pool holds more than once adds no bits of its own.
        {R"({"length":12,"uppercase":false,"numbers":false,"special":true,"custom_special":"aa"})", 12, std::log2(26.0),
         kLower},
        {only_bangs, 32, 0, "!"},
        {R"({"length":30,"uppercase":false,"lowercase":false,"numbers":false,"special":true,"custom_special":"IJK","exclude_ambiguous":true})",
         30, 1, "JK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        auto g = compose_password(password_opts(c.options));
        ASSERT_TRUE(g.has_value());
        const std::string v(g->value.view());
        EXPECT_EQ(v.size(), c.length);
        // Length times bits per character, with nothing taken off for the guarantee of one
        // character from each class.
        EXPECT_DOUBLE_EQ(g->entropy_bits, c.bits_per_char * static_cast<double>(c.length));
        EXPECT_EQ(g->strength, rate_entropy(g->entropy_bits));
        if (!c.alphabet.empty()) {
            EXPECT_EQ(count_in(v, c.alphabet), v.size()) << v;
        }
    }
}

// Four classes and four places: the one guaranteed character of each class fills the password, so
// each count is exactly 1.
TEST(ComposePassword, OneOfEveryClassAtLengthFour) {
    for (int i = 0; i < 200; ++i) {
        std::string v = make(R"({"length":4,"special":true})");
        ASSERT_EQ(v.size(), 4u);
        EXPECT_EQ(count_in(v, kUpper), 1u) << v;
        EXPECT_EQ(count_in(v, kLower), 1u) << v;
        EXPECT_EQ(count_in(v, kDigits), 1u) << v;
        EXPECT_EQ(count_in(v, kDefaultSymbols), 1u) << v;
    }
}

TEST(ComposePassword, SymbolCap) {
    for (int i = 0; i < 100; ++i) {
        std::string none = make(R"({"length":24,"special":true,"max_symbols":0})");
        EXPECT_EQ(count_in(none, kDefaultSymbols), 0u) << none;
        std::string two = make(R"({"length":20,"special":true,"max_symbols":2})");
        EXPECT_LE(count_in(two, kDefaultSymbols), 2u) << two;
        // Only symbols in the pool: nothing to replace them with, so the cap is skipped.
        std::string all =
            make(R"({"length":10,"uppercase":false,"lowercase":false,"numbers":false,"special":true,"max_symbols":0})");
        EXPECT_EQ(count_in(all, kDefaultSymbols), 10u) << all;
    }
    // The entropy still counts the symbols in the pool.
    auto g = compose_password(password_opts(R"({"length":16,"special":true,"max_symbols":0})"));
    ASSERT_TRUE(g);
    EXPECT_DOUBLE_EQ(g->entropy_bits, 16 * std::log2(90.0));
}

TEST(ComposePassword, Exclusions) {
    PasswordOptions both = password_opts(R"({"length":8,"exclude_ambiguous":true,"exclude_problematic":true})");
    EXPECT_EQ(build_char_class(kUpper, both).size(), 24u);
    EXPECT_EQ(build_char_class(kLower, both).size(), 25u);
    EXPECT_EQ(build_char_class(kDigits, both).size(), 8u);
    EXPECT_EQ(build_char_class(kDefaultSymbols, both).size(), 24u);
    // Duplicates stay; code points, not bytes.
    EXPECT_EQ(build_char_class("\xc3\xa9\xc3\xa9{", both), (std::vector<char32_t>{0xE9, 0xE9}));
    for (char32_t c : std::u32string_view(U"\"'<>\\`{}")) EXPECT_TRUE(is_excluded_char(c, both));
    EXPECT_FALSE(is_excluded_char('I', password_opts(R"({"length":8})")));
}

TEST(ComposePassword, Errors) {
    EXPECT_EQ(
        compose_password(password_opts(R"({"length":8,"uppercase":false,"lowercase":false,"numbers":false})")).error(),
        "At least one character category must be enabled");
    // A class is enabled here, so the first message does not apply; it just contributes no
    // characters. With letters enabled as well, the same empty set is accepted.
    EXPECT_EQ(
        compose_password(
            password_opts(
                R"({"length":8,"uppercase":false,"lowercase":false,"numbers":false,"special":true,"custom_special":""})"))
            .error(),
        "No characters available after applying exclusions");
    EXPECT_EQ(
        compose_password(
            password_opts(
                R"({"length":8,"uppercase":false,"lowercase":false,"numbers":false,"special":true,"custom_special":"01lIO","exclude_ambiguous":true})"))
            .error(),
        "No characters available after applying exclusions");
    nuvrel::crypto::testing::ScopedRandomFailure fail;
    EXPECT_EQ(compose_password(password_opts(R"({"length":8})")).error(), "RNG failure");
}

// Errors carry the column of the last character read: in the second text the closing quote of "8"
// is character 13.
TEST(ReadPasswordOptions, ReaderMessages) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"{}", "missing field `length` at line 1 column 2"},
        {R"({"length":"8"})", "invalid type: string \"8\", expected u64 at line 1 column 13"},
        {R"({"length":8,"special":1})", "invalid type: integer `1`, expected a boolean at line 1 column 23"},
        {R"("x")", "invalid type: string \"x\", expected struct PasswordOptions at line 1 column 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = json::read_text(c.text, &read_password_options);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    // Null is absent for the optional keys; unknown keys are ignored.
    auto o = password_opts(R"({"length":8,"custom_special":null,"max_symbols":null,"colour":"red"})");
    EXPECT_FALSE(o.custom_special.has_value());
    EXPECT_FALSE(o.max_symbols.has_value());
}

// A set larger than one byte can index is drawn from wider values: uniform, in range, finite.
TEST(RandomDraws, LargeSetsAndEmptySets) {
    // 30000 draws over 300 indexes average 100 each, with a standard deviation near 10, so a fair
    // source practically never falls to 40. Drawing from a single byte would leave 256 to 299 at
    // zero.
    RandomDraws d;
    std::vector<int> seen(300);
    for (int i = 0; i < 30000; ++i) {
        auto k = d.pick_random_index(300);
        ASSERT_TRUE(k && *k < 300);
        ++seen[*k];
    }
    EXPECT_GT(*std::min_element(seen.begin(), seen.end()), 40);
    EXPECT_EQ(d.pick_random_index(0).error(), "Cannot select from empty set");
    EXPECT_EQ(d.pick_random_word_index(0).error(), "Cannot select from empty list");
    EXPECT_EQ(*d.pick_random_index(1), 0u);
}
