/*
 * Pins the exact error texts and the repaired text for malformed UTF-8. A table fixes the wording,
 * the index and the length of the first fault together with the replacement characters, and one
 * mixed sample is then repaired by Python as well. The length in an error is also the number of
 * bytes that one U+FFFD stands for.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace nuvrel::base::utf8 {
namespace {

TEST(Utf8HistoryTexts, ErrorsAndReplacement) {
    // No error means that the input is valid, and is_valid is checked against the same field.
    struct Case {
        std::string in;
        std::optional<std::string> error;
        std::string lossy;
    };
    // A fault covers the bytes that could still begin a character: e2 82 28 loses two bytes to one
    // replacement, while e2 28 a1 loses one, keeps the parenthesis and then loses a1. A sequence
    // cut off by the end is called incomplete and gets a single replacement.
    const std::vector<Case> cases = {
        {"plain \u00e9\u20ac\U0001F600", std::nullopt, "plain \u00e9\u20ac\U0001F600"},
        {"a\xff"
         "b",
         "invalid utf-8 sequence of 1 bytes from index 1",
         "a\uFFFD"
         "b"},
        {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2", "ab\uFFFD"},
        {"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD(\uFFFD"},
        {"\xe2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 0", "\uFFFD("},
        {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD\uFFFD"},            // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
         "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"x\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 1", "x\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_error(c.in), c.error) << c.in;
        EXPECT_EQ(is_valid(c.in), !c.error.has_value());
        EXPECT_EQ(lossy(c.in), c.lossy) << c.in;
    }
}

TEST(Utf8HistoryTexts, ReplacementMatchesPython) {
    // Python's decoder replaces the same maximal subparts.
    const std::string sample("\x61\xf0\x9f\xff\xe2\x82\x41\xc3\x28\xed\xbf\xbf\xf4\x8f\xbf\xbf", 16);
    // The hex argument spells the same 16 bytes as the sample, so the two must be changed
    // together.
    FILE* p = ::popen(
        "/usr/bin/python3 -c \"import sys; "
        "sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]).decode('utf-8','replace').encode())\" "
        "61f09fffe28241c328edbfbff48fbfbf",
        "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // A non-zero status means that Python failed or could not be started, which would otherwise
    // look like a wrong repair.
    ASSERT_EQ(::pclose(p), 0);
    EXPECT_EQ(lossy(sample), out);
}

}  // namespace
}  // namespace nuvrel::base::utf8
