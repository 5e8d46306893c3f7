// Our writer's front matter read back by an outside YAML 1.2 reader.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "pages/page.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

using namespace nuvrel::pages;
using nuvrel::testing::run_command;
using nuvrel::testing::shell_quote;

// Puts each text in the places where the writer must choose a scalar style: a value, a list item,
// a map key and a map value. The rendered files go to a Python script in one call, and its JSON
// answer is compared by position.
TEST(PageYamlPeer, TrickyTextsReadBackTheSame) {
    // Most entries would change if written without quotes: some would turn into booleans, numbers
    // or null, others hold YAML indicators, and others have blanks or line breaks that a plain
    // scalar would fold or drop. The long ones check that length alone does not alter a text.
    const std::vector<std::string> texts = {
        "true",
        "False",
        "0123",
        "-0123",
        "42",
        ".5",
        "1e5",
        "-.inf",
        ".NaN",
        "0x1F",
        "0o17",
        "0b11",
        "a: b",
        "a:b",
        "ends:",
        "#x",
        "a #x",
        "two\nlines",
        "one\n",
        "keep\n\n",
        "\nlead",
        " indented\nx",
        "",
        "~",
        "null",
        "NULL",
        "yes",
        "no",
        "on",
        "Crème brûlée 中文 😀",
        "'single'",
        "\"double\"",
        "back\\slash",
        "- dash",
        "-",
        "?",
        "? q",
        "@at",
        "`tick",
        "%pct",
        "!bang",
        "&amp",
        "*star",
        "|pipe",
        ">fold",
        "[x]",
        "{y}",
        ",c",
        " lead",
        "trail ",
        "--- dashes",
        "... dots",
        "tab\there",
        "bell\x07",
        "bom\xEF\xBB\xBF",
        "cr\r\nlf",
        "nel\xC2\x85x",
        "ls\xE2\x80\xA8x",
        "nbsp\xC2\xA0x",
        std::string(500, 'L'),
        std::string(1500, 'K'),
        std::string(1500, 'K') + "\nmore",
    };
    nuvrel::testing::TempDir tmp;
    std::string args;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PageMeta m;
        m.id = "id";
        m.title = texts[i];
        m.created_at = UtcDateTime::from_unix(1'700'000'000);
        m.updated_at = m.created_at;
        m.tags = {texts[i], "plain"};
        m.custom_meta = std::map<std::string, std::string>{{texts[i], texts[i]}};
        m.superseded_by = texts[i];  // the last key written
        auto text = render_page_text(m, "body");
        ASSERT_TRUE(text);
        const auto path = tmp / (std::to_string(i) + ".md");
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the script reads it.
        std::ofstream(path, std::ios::binary) << *text;
        // Paths are added in index order, which is what lets got[i] below be matched with
        // texts[i].
        args += " " + shell_quote(path.string());
    }
    const std::string script = std::string(NUVREL_SOURCE_DIR) + "/tests/peers/pages_yaml_read.py";
    auto r = run_command("/usr/bin/python3 " + shell_quote(script) + args);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto got = nlohmann::json::parse(r.out);
    ASSERT_EQ(got.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& g = got[i];
        // Wrapping the text as a JSON string makes the comparison strict about type: if "42" came
        // back as the number 42 or "true" as a boolean, it would not be equal.
        const nlohmann::json want = texts[i];
        EXPECT_EQ(g["title"], want) << "#" << i << " " << g.dump();
        EXPECT_EQ(g["tags"], nlohmann::json::array({want, "plain"})) << "#" << i;
        EXPECT_EQ(g["custom_keys"], nlohmann::json::array({want})) << "#" << i;
        EXPECT_EQ(g["custom_meta"][texts[i]], want) << "#" << i;
        EXPECT_EQ(g["superseded_by"], want) << "#" << i;
    }
}

// Texts built from the characters that steer YAML's scalar styles, in many combinations:
// our reader and the outside reader must both give each one back.
TEST(PageYamlPeer, GeneratedTextsReadBackTheSame) {
    const std::vector<std::string> pieces = {"a",  "Z",  "0",  "1", ".", "-", " ", "  ", ":", "#",  "'",  "\"",
                                             "\\", "\n", "\t", "?", ",", "[", "]", "{",  "}", "!",  "&",  "*",
                                             "|",  ">",  "%",  "@", "`", "~", "e", "x",  "é", "中", "\r", "\xC2\xA0"};
    // A fixed start value gives the same 400 texts on each run, so a failing index can be
    // reproduced. It must not be zero, because shifts and xors would then yield zero for ever.
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    const auto rnd = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::vector<std::string> texts;
    for (int i = 0; i < 400; ++i) {
        std::string s;
        // Gives 0 to 6 pieces, so the empty text can occur too. Pieces may be longer than one
        // byte, as with the double space or "é".
        const std::size_t len = rnd() % 7;
        for (std::size_t k = 0; k < len; ++k) s += pieces[rnd() % pieces.size()];
        texts.push_back(s);
    }
    nuvrel::testing::TempDir tmp;
    std::string args;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PageMeta m;
        m.id = "id";
        m.title = texts[i];
        m.created_at = UtcDateTime::from_unix(0);
        m.updated_at = m.created_at;
        m.tags = {texts[i]};
        m.custom_meta = std::map<std::string, std::string>{{texts[i], texts[i]}};
        m.superseded_by = texts[i];
        auto text = render_page_text(m, "");
        ASSERT_TRUE(text);
        // Our own reader is tried first and on the whole PageMeta, so a fault shared by writer and
        // reader can only show up in the second pass, where the outside reader judges the same
        // files.
        auto ours = parse_page_text(*text);
        ASSERT_TRUE(ours) << *text << "\n" << ours.error().to_string();
        EXPECT_EQ(ours->meta, m) << *text;
        const auto path = tmp / (std::to_string(i) + ".md");
        std::ofstream(path, std::ios::binary) << *text;
        args += " " + shell_quote(path.string());
    }
    const std::string script = std::string(NUVREL_SOURCE_DIR) + "/tests/peers/pages_yaml_read.py";
    auto r = run_command("/usr/bin/python3 " + shell_quote(script) + args);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto got = nlohmann::json::parse(r.out);
    // A wrong count stops the test here, before the loop would compare texts with the wrong files.
    ASSERT_EQ(got.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const nlohmann::json want = texts[i];
        EXPECT_EQ(got[i]["title"], want) << "#" << i << " " << want.dump();
        EXPECT_EQ(got[i]["tags"], nlohmann::json::array({want})) << "#" << i;
        EXPECT_EQ(got[i]["custom_keys"], nlohmann::json::array({want})) << "#" << i;
        EXPECT_EQ(got[i]["superseded_by"], want) << "#" << i;
    }
}
