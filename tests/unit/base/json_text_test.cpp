/*
 * Compares the JSON text helpers with expected literals and with nlohmann's own dump. One path
 * replaces bytes that are not UTF-8 with U+FFFD, as compact, pretty and append_json_string do,
 * while append_quoted_bytes passes them through unchanged. Both append functions are therefore
 * held to the dump only where the two must agree, and the sweeps over byte values and lengths look
 * for places where handling several bytes at once could miss an escape.
 */
#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

namespace json = nuvrel::base::json;

namespace {

TEST(JsonText, PrettyIndentsByTwoInMemberOrder) {
    EXPECT_EQ(json::pretty(nlohmann::ordered_json::parse(R"({"z":[],"a":{},"n":[1]})")),
              "{\n  \"z\": [],\n  \"a\": {},\n  \"n\": [\n    1\n  ]\n}");
    // A plain nlohmann::json sorts its keys, so "a" comes first here, while the ordered_json above
    // keeps z, a, n as written.
    EXPECT_EQ(json::pretty(nlohmann::json::parse(R"({"z":1,"a":2})")), "{\n  \"a\": 2,\n  \"z\": 1\n}");
}

TEST(JsonText, CompactReplacesBytesThatAreNotUtf8) {
    const std::string bad = "a\xff/\xc3\xa9\n";
    // The lone 0xff becomes the three bytes of U+FFFD, the valid two-byte character stays, and NAN
    // has no JSON form, so it is written as null.
    EXPECT_EQ(json::compact(nlohmann::ordered_json{{"k", bad}, {"n", NAN}}),
              "{\"k\":\"a\xef\xbf\xbd/\xc3\xa9\\n\",\"n\":null}");
    EXPECT_EQ(json::compact(nlohmann::json(bad)), "\"a\xef\xbf\xbd/\xc3\xa9\\n\"");
    EXPECT_EQ(json::pretty(nlohmann::json(bad)), "\"a\xef\xbf\xbd/\xc3\xa9\\n\"");
}

TEST(JsonText, AppendedStringIsTheCompactDump) {
    // Lengths are passed where a literal holds a NUL, which would otherwise end the string early.
    // The two bytes e2 82 are a three-byte character cut short.
    for (const std::string s :
         {std::string("plain"), std::string("q\"b\\\x01\x1f\x7f"), std::string("\xe2\x82", 2), std::string("\0x", 2),
          std::string("caf\xc3\xa9 \xe2\x9c\x93\n\"\\\b\f\r\t\x1b \xf0\x9f\x98\x80\x7f"),
          std::string("line\n\xc3\xa9\xff tail\n")}) {
        std::string out;
        json::append_json_string(out, s);
        EXPECT_EQ(out, json::compact(nlohmann::ordered_json(s)));
    }
}

TEST(JsonText, QuotedBytesKeepBytesThatAreNotUtf8) {
    std::string out;
    json::append_quoted_bytes(out, std::string("a\xff\"\x01\xc3\xa9\n", 7));
    EXPECT_EQ(out, "\"a\xff\\\"\\u0001\xc3\xa9\\n\"");
}

TEST(JsonText, EveryByteAtEveryPlaceOfAWordIsWrittenAsTheDump) {
    // Plain strings are passed eight bytes at a time: each byte value, in each place of a word
    // and after the last whole word, must still be seen.
    for (int b = 0; b < 256; ++b)
        for (std::size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 19u, 31u, 32u, 33u, 40u})
            for (std::size_t at = 0; at < len; ++at) {
                std::string s(len, 'a');
                // From 0x80 up the byte stands alone among letters, so it is malformed and the
                // expected text holds U+FFFD.
                s[at] = static_cast<char>(b);
                std::string out;
                json::append_json_string(out, s);
                EXPECT_EQ(out, json::compact(nlohmann::ordered_json(s))) << b << " at " << at << " of " << len;
            }
}

TEST(JsonText, QuotedBytesOfValidUtf8AreTheDump) {
    // Runs longer than a machine word with escapes packed together, at their ends and between
    // multi-byte characters (U+2028 and U+2029 stay as they are, as the dump leaves them).
    const std::string tricky[] = {
        "",
        std::string(40, 'x'),
        std::string("\0\0\0", 3) + std::string(20, 'y'),
        "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x1f \x7f",
        "line one\nline two\n\n\"quoted\" and \\back\\slashed\\\n",
        "\xe2\x80\xa8 separator \xe2\x80\xa9 paragraph \xe2\x80\xa8\xe2\x80\xa8",
        "caf\xc3\xa9\t\xf0\x9f\x98\x80\r\n\xe2\x9c\x93\b\f" + std::string(17, 'z') + "\"",
        std::string(15, 'a') + "\n" + std::string(16, 'b') + "\\" + std::string(31, 'c') + "\x1b",
        "# Title\n\nA paragraph of markdown text, long enough to pass several sixteen-byte runs.\n- item\n",
    };
    for (const std::string& s : tricky) {
        // Starting from a filled string shows that the function appends and leaves earlier content
        // alone.
        std::string out = "prefix";
        json::append_quoted_bytes(out, s);
        EXPECT_EQ(out, "prefix" + nlohmann::ordered_json(s).dump()) << s;
    }
}

TEST(JsonText, QuotedBytesEscapeEveryByteBelowASpaceWhereverItLies) {
    // Stops before 0x80 because dump() in its default strict mode throws on a lone high byte.
    for (int b = 0; b < 0x80; ++b)
        for (std::size_t len : {1u, 8u, 15u, 16u, 17u, 33u, 47u})
            for (std::size_t at = 0; at < len; ++at) {
                std::string s(len, 'a');
                s[at] = static_cast<char>(b);
                std::string out;
                json::append_quoted_bytes(out, s);
                EXPECT_EQ(out, nlohmann::ordered_json(s).dump()) << b << " at " << at << " of " << len;
            }
}

}  // namespace
