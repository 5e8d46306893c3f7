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
    EXPECT_EQ(json::pretty(nlohmann::json::parse(R"({"z":1,"a":2})")), "{\n  \"a\": 2,\n  \"z\": 1\n}");
}

TEST(JsonText, CompactReplacesBytesThatAreNotUtf8) {
    const std::string bad = "a\xff/\xc3\xa9\n";
    EXPECT_EQ(json::compact(nlohmann::ordered_json{{"k", bad}, {"n", NAN}}),
              "{\"k\":\"a\xef\xbf\xbd/\xc3\xa9\\n\",\"n\":null}");
    EXPECT_EQ(json::compact(nlohmann::json(bad)), "\"a\xef\xbf\xbd/\xc3\xa9\\n\"");
    EXPECT_EQ(json::pretty(nlohmann::json(bad)), "\"a\xef\xbf\xbd/\xc3\xa9\\n\"");
}

TEST(JsonText, AppendedStringIsTheCompactDump) {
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
        for (std::size_t len : {1u, 7u, 8u, 9u, 16u, 19u})
            for (std::size_t at = 0; at < len; ++at) {
                std::string s(len, 'a');
                s[at] = static_cast<char>(b);
                std::string out;
                json::append_json_string(out, s);
                EXPECT_EQ(out, json::compact(nlohmann::ordered_json(s))) << b << " at " << at << " of " << len;
            }
}

}  // namespace
