/*
 * Covers the text side of sharing: replacing media embeds in a page, finding a secret block by its
 * label and splitting it into fields, and composing a secret as page text. Finding and composing
 * deal with the same ":::secret[label]" syntax, so what one escapes or refuses depends on what the
 * other treats as a block.
 */
#include "sharing/content.hpp"

#include <gtest/gtest.h>

namespace nuvrel::sharing {
namespace {

// Only a complete image embed whose target starts with "_media/" is replaced; links, other folders
// and unclosed forms stay as they are.
TEST(SharedContentTest, MediaEmbedsBecomePlaceholders) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"a ![diagram](_media/d.png) b", "a [Image: diagram] b"},
        {"![](_media/x.png)", "[Image]"},
        {"![x](other/x.png) ![y](../_media/y.png) ![z](/_media/z.png)",
         "![x](other/x.png) ![y](../_media/y.png) ![z](/_media/z.png)"},
        {"[plain](_media/x.png)", "[plain](_media/x.png)"},
        {"![x](https://e/_media/x.png)", "![x](https://e/_media/x.png)"},
        {"é ![ça\nva](_media/ü.png) ß", "é [Image: ça\nva] ß"},
        {"!![a](_media/a.png)", "![Image: a]"},
        {"![a] (_media/a.png)", "![a] (_media/a.png)"},
        {"![a](_media/a.png", "![a](_media/a.png"},
        {"trailing !", "trailing !"},
    };
    for (const auto& c : cases) EXPECT_EQ(page_share_content(c.in), c.out) << c.in;
}

TEST(SharedContentTest, FindsTheFirstBlockOfTheLabel) {
    const std::string page =
        "intro\n  :::secret[Mail] extra\nuser: alice\n\nport: 8443:tls\nnote\n :::\n"
        ":::secret[Mail]\nsecond\n:::\n:::secret[Empty]\n:::\n:::secret[Open]\r\nx\r\ny";
    // The first block with the label wins, even when its opening line is indented and has text
    // after the bracket.
    EXPECT_EQ(find_shared_secret_body(page, "Mail"), "user: alice\n\nport: 8443:tls\nnote");
    EXPECT_EQ(find_shared_secret_body(page, "mail"), std::nullopt);
    // An empty body is a found block, unlike nullopt for an unknown label.
    EXPECT_EQ(find_shared_secret_body(page, "Empty"), "");
    // A block left open runs to the end of the text, and CRLF becomes LF.
    EXPECT_EQ(find_shared_secret_body(page, "Open"), "x\ny");
    EXPECT_EQ(find_shared_secret_body(":::secret[NoClose\n:::", "NoClose"), std::nullopt);

    // The first colon splits, so "port: 8443:tls" keeps "8443:tls" as its value. Blank lines are
    // dropped, and a line without a colon gets an empty key.
    EXPECT_EQ(parse_shared_secret_fields("user: alice\n\nport: 8443:tls\n  note  "),
              (std::vector<SecretField>{{"user", "alice"}, {"port", "8443:tls"}, {"", "note"}}));
    EXPECT_TRUE(parse_shared_secret_fields("").empty());
}

TEST(SharedContentTest, ComposedSecretBodyEscapesWhatTheBlockSyntaxUses) {
    auto body = compose_secret_body("a]b\\:::", {{"user", "x:::y"}, {"", "alone"}});
    ASSERT_TRUE(body);
    EXPECT_EQ(body->view(), "# a\\]b\\\\\\:\\:\\:\n\n:::secret[a\\]b\\\\\\:\\:\\:]\nuser: x\\:\\:\\:y\nalone\n:::\n");
    auto empty = compose_secret_body("L", {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->view(), "# L\n\n:::secret[L]\n:::\n");
    EXPECT_TRUE(compose_secret_body("L", {{"k", "tab\tok"}}));
    // A line break in a value could put ":::" on its own line and end the block early; other
    // control characters are refused as well, except the tab accepted above.
    for (const auto& [label, key, value] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"a\nb", "k", "v"}, {"L", "k\r", "v"}, {"L", "k", "v\n:::\noutside"}, {"L", "k", "v\x01"}}) {
        EXPECT_FALSE(compose_secret_body(label, {{key, value}})) << label << key << value;
    }
}

}  // namespace
}  // namespace nuvrel::sharing
