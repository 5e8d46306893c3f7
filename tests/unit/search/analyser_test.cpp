#include "search/analyser.hpp"

#include <gtest/gtest.h>

using namespace nuvrel::search;

TEST(Analyser, CutsFoldsAndDropsOverlongRuns) {
    const std::string forty(40, 'a');
    const std::string forty_one(41, 'b');
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"", {}},
        {"Hello, World!", {"hello", "world"}},
        {"foo-bar_baz", {"foo", "bar", "baz"}},
        {"v2 3rd 42", {"v2", "3rd", "42"}},
        {"ÄRGER über Straße", {"ärger", "über", "straße"}},
        {"ΟΔΟΣ", {"οδος"}},  // root folding, no final-sigma context inside words of one run
        {"日本語 テキスト", {"日本語", "テキスト"}},
        {"a\xff"
         "b",
         {"a", "b"}},  // a stray byte separates words
        {"  --  ", {}},
        {forty + " " + forty_one + " x", {forty, "x"}},
        {"Ⅻ ½", {"ⅻ", "½"}},  // letter numbers and other numbers count as word characters
    };
    for (const auto& c : cases) EXPECT_EQ(analyse_text(c.text), c.tokens) << c.text;
}

// The indexer's one-at-a-time tokens, which reuse one buffer, are the list's tokens.
TEST(Analyser, TokensOneAtATimeAreTheListsTokens) {
    const std::string texts[] = {
        "",
        "Hello, World! HELLO hello",
        "ÄRGER über Straße ABC straße x",
        "a\xff"
        "B \xe2\x82 Zz",
        "日本語 テキスト Mixed CASE words " + std::string(41, 'Q') + " " + std::string(40, 'Q') + " tail",
        "Ⅻ ½ ΟΔΟΣ v2 3RD 42 x",
    };
    for (const auto& text : texts) {
        std::vector<std::string> one_at_a_time;
        for_each_token(text, [&](std::string_view t) { one_at_a_time.emplace_back(t); });
        EXPECT_EQ(one_at_a_time, analyse_text(text)) << text;
    }
}

TEST(Analyser, LimitCountsBytesBeforeFolding) {
    // 20 two-byte letters are 40 bytes and survive; 21 are dropped.
    std::string twenty, twenty_one;
    for (int i = 0; i < 20; ++i) twenty += "Ä";
    twenty_one = twenty + "Ä";
    ASSERT_EQ(analyse_text(twenty).size(), 1u);
    EXPECT_TRUE(analyse_text(twenty_one).empty());
}

TEST(Analyser, LowercaseAndTrimKeepStrayBytes) {
    EXPECT_EQ(lowercase_text("ABC\xff"
                             "DÉ"),
              "abc\xff"
              "dé");
    EXPECT_EQ(lowercase_text("İ"), "i\xcc\x87");  // full mapping: one letter becomes two code points
    EXPECT_EQ(trim_white_space("\u3000 x y\t\n\u00a0"), "x y");
    EXPECT_EQ(trim_white_space(" \t "), "");
}
