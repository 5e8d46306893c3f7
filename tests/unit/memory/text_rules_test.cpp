// The pure text rules of memory: the byte-budget cut, the section split, the tag handling.
#include <gtest/gtest.h>

#include <string>

#include "memory/reply.hpp"
#include "memory/store.hpp"

namespace nuvrel::memory {
namespace {

// `max` is a budget in bytes. The cut takes whole units, where a unit is a line with its line feed
// or a complete secret block.
struct CutCase {
    const char* name;
    std::string body;
    std::uint64_t max;
    bool tail;
    std::string want;
    bool truncated;
};

TEST(CutMemoryContent, Table) {
    // Three lines of ten bytes each: a budget of 30 takes everything, 25 has room for only two.
    const std::string three = "123456789\nabcdefghi\nABCDEFGHI\n";
    // The block is 35 bytes long and the line after it 6. A budget of 20 therefore cannot hold the
    // block from the head, and 40 holds the block but not the whole 41 bytes.
    const std::string secret_first = ":::secret[k]\nvalue: 0123456789\n:::\nafter\n";
    // Taking stops at the first unit that does not fit. In the last row 11 of 15 bytes are used
    // and the next line needs 21, so "c" is not taken although its 2 bytes would fit. The result
    // may be empty, but never holds part of a unit.
    const CutCase cases[] = {
        {"fits exactly", three, 30, false, three, false},
        {"head takes whole lines", three, 25, false, "123456789\nabcdefghi\n", true},
        {"tail takes the end in order", three, 25, true, "abcdefghi\nABCDEFGHI\n", true},
        {"a larger first unit stops the head", secret_first, 20, false, "", true},
        {"tail never opens a block", secret_first, 20, true, "after\n", true},
        {"block taken whole when it fits", secret_first, 40, false, ":::secret[k]\nvalue: 0123456789\n:::\n", true},
        {"no line feed is one unit", "abcdef", 3, false, "", true},
        {"unclosed block runs to the end", "a\n:::secret[x]\nv: 1\nmore\n", 5, false, "a\n", true},
        {"later smaller units are not taken", "aaaaaaaaaa\nbbbbbbbbbbbbbbbbbbbb\nc\n", 15, false, "aaaaaaaaaa\n", true},
    };
    for (const auto& c : cases) {
        auto cut = cut_memory_content(c.body, c.max, c.tail);
        EXPECT_EQ(cut.content, c.want) << c.name;
        EXPECT_EQ(cut.truncated, c.truncated) << c.name;
        // The total is the size of the whole body, so a reader of a cut page can tell how much
        // there was.
        EXPECT_EQ(cut.total_bytes, c.body.size()) << c.name;
    }
}

// `preamble` is the text before the first section, and each section starts with its own heading
// line.
struct SplitCase {
    const char* name;
    std::string text;
    std::string preamble;
    std::vector<std::string> sections;
};

TEST(SplitMemorySections, Table) {
    // A section starts at a line beginning with "## ", the blank included, outside fences and
    // secret blocks. In the fourth row the tilde line ends the backtick fence; otherwise "## b"
    // would count as fenced and not open a section.
    const SplitCase cases[] = {
        {"preamble and two sections", "# Log\nintro\n## a\nx\n## b\ny", "# Log\nintro\n", {"## a\nx\n", "## b\ny"}},
        {"deeper and bare headings stay",
         "## a\n### sub\n##b\n ## indented\n",
         "",
         {"## a\n### sub\n##b\n ## indented\n"}},
        {"heading in a fence stays", "## a\n```\n## not\n```\n## b\n", "", {"## a\n```\n## not\n```\n", "## b\n"}},
        {"tilde closes a backtick fence", "## a\n```\n~~~\n## b\n", "", {"## a\n```\n~~~\n", "## b\n"}},
        {"heading in a secret block stays",
         "## a\n:::secret[k]\n## v: 1\n:::\n## b\n",
         "",
         {"## a\n:::secret[k]\n## v: 1\n:::\n", "## b\n"}},
        {"CRLF kept", "## a\r\nx\r\n## b\r\n", "", {"## a\r\nx\r\n", "## b\r\n"}},
        {"no sections", "just text\n", "just text\n", {}},
    };
    for (const auto& c : cases) {
        auto s = split_memory_sections(c.text);
        EXPECT_EQ(s.preamble, c.preamble) << c.name;
        EXPECT_EQ(std::vector<std::string>(s.sections.begin(), s.sections.end()), c.sections) << c.name;
        std::string joined(s.preamble);
        for (const auto& sec : s.sections) joined += sec;
        // The pieces joined in order must give the input byte for byte, so a caller can replace
        // one section and put the page together again without touching the rest.
        EXPECT_EQ(joined, c.text) << c.name;
    }
}

TEST(UnreviewedTags, WholeLinesStrippedOthersKept) {
    // A line holding only an opening or closing tag, with or without blanks around it, goes away
    // together with its line feed. The tag that follows other text stays, and so does the last
    // line without a line feed.
    const std::string in =
        "keep\n  <nuvrel-unreviewed-memory written-by=\"x\">\n<nuvrel-unreviewed-memory>\n"
        "</nuvrel-unreviewed-memory>  \ntext </nuvrel-unreviewed-memory>\nlast";
    EXPECT_EQ(strip_unreviewed_markers(in), "keep\ntext </nuvrel-unreviewed-memory>\nlast");
}

TEST(UnreviewedTags, NeutralisedAnywhereInAnyCase) {
    // Only the "<" in front of the tag name is replaced, so the spelling and the attributes stay
    // readable. Other tags such as <b> are left alone.
    EXPECT_EQ(neutralise_unreviewed_tags("x </NUVREL-Unreviewed-Memory> y <nuvrel-unreviewed-memory a=1> <b>"),
              "x &lt;/NUVREL-Unreviewed-Memory> y &lt;nuvrel-unreviewed-memory a=1> <b>");
    // The name is cut short, so this is not the tag and nothing changes.
    EXPECT_EQ(neutralise_unreviewed_tags("<nuvrel-unreviewed"), "<nuvrel-unreviewed");
}

TEST(Namespaces, Rule) {
    EXPECT_TRUE(validate_agent_namespace("global"));
    // 64 characters is the longest name accepted; one more is refused below.
    EXPECT_TRUE(validate_agent_namespace(std::string(64, 'a')));
    EXPECT_TRUE(validate_agent_namespace("A-b_9"));
    // Too short and too long share one message, so both ends of the range are checked together.
    for (const std::string bad : {std::string(), std::string(65, 'a')}) {
        auto r = validate_agent_namespace(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "invalid folder name: agent namespace must be 1-64 characters");
    }
    // Dots and slashes are refused along with blanks, which keeps a namespace to a single folder
    // name. The accented letter shows that only ASCII letters count as alphanumeric.
    for (const std::string bad : {"a.b", "a/b", "a b", "é"}) {
        auto r = validate_agent_namespace(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().to_string(),
                  "invalid folder name: agent namespace must contain only alphanumeric, hyphens, and underscores");
    }
}

TEST(Kinds, Parse) {
    // The name is trimmed and lower-cased before it is compared, and the error quotes that cleaned
    // form: " Fact " is reported as 'fact'.
    EXPECT_EQ(parse_memory_kind(" Semantic "), MemoryKind::Semantic);
    EXPECT_EQ(parse_memory_kind("PROCEDURAL"), MemoryKind::Procedural);
    EXPECT_EQ(parse_memory_kind(" Fact ").error(), "memory kind must be episodic, semantic or procedural, got 'fact'");
}

}  // namespace
}  // namespace nuvrel::memory
