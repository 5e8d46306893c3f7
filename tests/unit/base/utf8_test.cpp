/*
 * Pins the UTF-8 helpers to exact bytes, with most input spelled as hex escapes so that ill-formed
 * sequences can be written down. The error text and the validity flag are judged from the same
 * table, so the two cannot drift apart. Lossy decoding, cutting, trimming and case mapping are
 * then checked on text where bytes and characters differ in number. The tests share no state and
 * may run in any order.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace utf8 = nuvrel::base::utf8;

// "Invalid" means that a byte rules the sequence out, "incomplete" that the text ends too early.
// The length counts the bytes that still formed a possible start: in x E2 82 y the pair E2 82 is
// reported as 2 bytes from index 1, while C0 can start nothing and counts as 1.
TEST(Utf8, ErrorsNameTheSequenceAndItsIndex) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"plain ascii", std::nullopt},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
        {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"x\xE2\x82y", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xF0\x9F\x98y", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"abc\xE2\x82", "incomplete utf-8 byte sequence from index 3"},
        {"\xF0", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(utf8::utf8_error(text), want) << text;
        EXPECT_EQ(utf8::is_valid(text), !want.has_value()) << text;
    }
}

TEST(Utf8, LossyReplacesEachIllFormedSequenceOnce) {
    // The literal is split because a hex escape takes every hex digit after it, so "\xFFb" would
    // be read as one escape.
    EXPECT_EQ(utf8::lossy("a\xFF"
                          "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8::lossy("x\xE2\x82y"), "x\xEF\xBF\xBDy");
    // Three bytes of one cut-off character give a single U+FFFD, not three.
    EXPECT_EQ(utf8::lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8::lossy("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8, TruncateNeverSplitsACharacter) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀: 1+2+3+4 bytes
    // The pairs are a byte limit and the length kept. A limit inside a character falls back to its
    // start: the euro sign fills bytes 3 to 5, so limits 4 and 5 both keep 3 bytes, and 6 keeps it
    // whole.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3},   {4, 3},
                                                         {5, 3}, {6, 6}, {9, 6}, {10, 10}, {99, 10}};
    for (auto [max, len] : cases) EXPECT_EQ(utf8::truncate(s, max).size(), len) << max;
    EXPECT_EQ(utf8::char_count(s), 4u);
    EXPECT_EQ(utf8::take_chars(s, 2), "a\xC3\xA9");
    // A count beyond the end returns the whole text.
    EXPECT_EQ(utf8::take_chars(s, 9), s);
}

TEST(Utf8, WhiteSpaceAndTrimFollowTheUnicodeProperty) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u2003', U'\u3000'})
        EXPECT_TRUE(utf8::is_white_space(c)) << static_cast<unsigned>(c);
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'_'})
        EXPECT_FALSE(utf8::is_white_space(c)) << static_cast<unsigned>(c);
    EXPECT_EQ(utf8::trim("\xC2\xA0 \tword one\xE3\x80\x80\n"), "word one");
    EXPECT_EQ(utf8::trim_start("  x "), "x ");
    EXPECT_EQ(utf8::trim_end("  x \xE2\x80\x83"), "  x");
    EXPECT_EQ(utf8::trim("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero-width space is not white space
    // Trimming stops at an ill-formed byte and keeps it unchanged.
    EXPECT_EQ(utf8::trim(" \xFF "), "\xFF");
}

TEST(Utf8, CaseMappingsAreFull) {
    EXPECT_EQ(utf8::to_lower("Hello WORLD"), "hello world");
    EXPECT_EQ(utf8::to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ -> été
    // Sigma depends on its place: at the end of a word it becomes U+03C2, so mapping each
    // character alone would give the wrong letter.
    EXPECT_EQ(utf8::to_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");    // ΟΣ -> ος (final sigma)
    EXPECT_EQ(utf8::to_lower("\xC4\xB0"), "i\xCC\x87");                   // İ -> i + combining dot
    EXPECT_EQ(utf8::to_upper("stra\xC3\x9F"
                             "e"),
              "STRASSE");                                               // ß -> SS
    EXPECT_EQ(utf8::to_upper("\xF0\x90\x90\xA8"), "\xF0\x90\x90\x80");  // Deseret, outside the BMP
}

TEST(Utf8, LettersAndDigits) {
    EXPECT_TRUE(utf8::is_alphanumeric(U'\u00E9'));
    EXPECT_TRUE(utf8::is_alphanumeric(U'\u0663'));  // Arabic-Indic three
    EXPECT_TRUE(utf8::is_numeric(U'\u00BD'));       // ½
    EXPECT_TRUE(utf8::is_alphabetic(U'\u4E2D'));
    EXPECT_FALSE(utf8::is_alphanumeric(U'-'));
    EXPECT_FALSE(utf8::is_alphanumeric(U'\U0001F600'));
}
