// The ASCII shortcuts against the character-by-character answers: white space and trimming
// against ICU, validation against the decoder that names the first fault.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <random>

#include "base/utf8.hpp"

namespace utf8 = nuvrel::base::utf8;

namespace {

bool icu_space(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Trimming as done before the shortcut: decode each end character and ask ICU.
std::string_view icu_trim(std::string_view s) {
    std::size_t i = 0;
    // The index moves only past a character that decoded and is white space, so a malformed byte
    // stops the trimming and stays.
    while (i < s.size()) {
        std::size_t j = i;
        const auto c = utf8::next(s, j);
        if (!c || !icu_space(*c)) break;
        i = j;
    }
    s.remove_prefix(i);
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t j = start;
        const auto c = utf8::next(s, j);
        // The character found by stepping back must end exactly at the current end. For a space
        // followed by a stray 0x80, the step back reaches the space, which decodes to one byte and
        // ends too early, so the stray byte is kept.
        if (!c || j != end || !icu_space(*c)) break;
        end = start;
    }
    return s.substr(0, end);
}

}  // namespace

TEST(Utf8AsciiPaths, WhiteSpaceAndTrimAgreeWithIcu) {
    // The range goes past U+3000, the highest character with the white space property.
    for (char32_t c = 0; c < 0x3100; ++c) ASSERT_EQ(utf8::is_white_space(c), icu_space(c)) << static_cast<unsigned>(c);
    static const std::string pieces[] = {" ",    "\t", "\n",       "\r",       "\v",           "\f",           "\x1C",
                                         "\x1F", "a",  "\xC2\x85", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\xC2",
                                         "\x80", "é"};
    // A fixed seed repeats the same strings on each run, so a failure can be reproduced.
    std::mt19937 rng(61);
    for (int n = 0; n < 100000; ++n) {
        std::string s;
        for (std::size_t k = rng() % 7; k > 0; --k) s += pieces[rng() % std::size(pieces)];
        ASSERT_EQ(utf8::trim(s), icu_trim(s)) << s;
    }
}

TEST(Utf8AsciiPaths, ValidationAgreesWithTheDecoder) {
    // Pieces may join into something new: C3 followed by 80 is a valid character, though each
    // alone is malformed. The eight-letter pieces give long ASCII runs with faults before, between
    // and after them.
    static const std::string pieces[] = {"a",        "abcdefgh", "\x7F", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                         "\xC3",     "\xE2\x82", "\x80", "\xFF",     "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                         "\xC0\xAF", "01234567", "\x01"};
    std::mt19937 rng(62);
    for (int n = 0; n < 100000; ++n) {
        std::string s;
        for (std::size_t k = rng() % 9; k > 0; --k) s += pieces[rng() % std::size(pieces)];
        ASSERT_EQ(utf8::is_valid(s), !utf8::utf8_error(s).has_value()) << s;
    }
}
