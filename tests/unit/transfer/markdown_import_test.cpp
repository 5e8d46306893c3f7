/*
 * Checks what happens to a Markdown file on import: its text is split into front matter and body,
 * turned into a preview, compared with the pages already in a vault, and read from disk under size
 * and encoding checks. Splitting and previewing work on strings alone, while duplicate marking and
 * reading need a temporary folder. The split and title cases are table rows whose name is printed
 * when an expectation fails.
 */
#include "transfer/markdown_import.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::transfer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(MarkdownFrontMatter, SplitsAtTheFirstClosingLine) {
    struct Case {
        const char* name;
        std::string text;
        bool has;
        std::string front;
        std::string body;
    };
    // The closing marker is a line feed followed by three dashes, searched for after the opening
    // line. So "---\n---\n" has no front matter, while one blank line between the two markers is
    // enough for an empty one. Whatever follows the third dash belongs to the body, less a single
    // line end: "----x" leaves "-x". With CR LF the front matter keeps the last CR.
    const std::vector<Case> cases = {
        {"lf", "---\ntitle: A\n---\nbody\n", true, "title: A", "body\n"},
        {"crlf", "---\r\ntitle: A\r\n---\r\nbody", true, "title: A\r", "body"},
        {"empty", "---\n---\nbody", false, "", "---\n---\nbody"},
        {"empty_after_line", "---\n\n---\nbody", true, "", "body"},
        {"never_closed", "---\ntitle: A\nbody\n", false, "", "---\ntitle: A\nbody\n"},
        {"no_opening", "# Head\n---\n", false, "", "# Head\n---\n"},
        {"dashes_run_on", "---\na: 1\n----x\nrest", true, "a: 1", "-x\nrest"},
        {"only_one_line_end_skipped", "---\na: 1\n---\n\nrest", true, "a: 1", "\nrest"},
    };
    for (const auto& c : cases) {
        const auto p = split_markdown_front_matter(c.text);
        EXPECT_EQ(p.has_frontmatter, c.has) << c.name;
        EXPECT_EQ(p.front_matter, c.front) << c.name;
        EXPECT_EQ(p.body, c.body) << c.name;
    }
}

// The title comes from a text value in the front matter, else from the first level-one heading
// with text, else from the file name without its last extension.
TEST(MarkdownPreview, TitleFolderAndTags) {
    struct Case {
        const char* name;
        std::string text;
        std::string file;
        std::string title;
        std::string folder;
        std::vector<std::string> tags;
    };
    // YAML types matter here: the unquoted 42 is a number and gives way to the heading, while the
    // quoted '42' is used. In a tag list only the text entries stay, and a lone "x" is not a list,
    // so it gives no tags. A missing or empty folder becomes "general", and front matter that
    // doesn't parse is ignored without an error.
    const std::vector<Case> cases = {
        {"front_matter",
         "---\ntitle: Plan\nfolder: work/q1\ntags: [a, 1, b, [c]]\n---\n# Head\n",
         "f.md",
         "Plan",
         "work/q1",
         {"a", "b"}},
        {"quoted_number_title", "---\ntitle: '42'\ntags: x\n---\n", "f.md", "42", "general", {}},
        {"number_title_not_text", "---\ntitle: 42\nfolder: ''\n---\n# Head\n", "f.md", "Head", "general", {}},
        {"invalid_yaml", "---\ntitle: [unclosed\n---\n  #  Indented  \n", "f.md", "Indented", "general", {}},
        {"second_level_heading", "## Two\n#\n# \n#nospace\n", "notes.md", "notes", "general", {}},
        {"crlf_heading", "text\r\n# Win \r\n", "f.md", "Win", "general", {}},
        {"stem_of_markdown", "plain", "my.notes.markdown", "my.notes", "general", {}},
        {"scalar_front_matter", "---\njust text\n---\n", "a.MD", "a", "general", {}},
    };
    for (const auto& c : cases) {
        const auto p = preview_markdown_text(c.text, c.file);
        EXPECT_EQ(p.title, c.title) << c.name;
        EXPECT_EQ(p.suggested_folder, c.folder) << c.name;
        EXPECT_EQ(p.tags, c.tags) << c.name;
    }
}

TEST(MarkdownPreview, CountsFlagsWarningsAndDuplicate) {
    // The secret block sits inside a code fence and still sets the flag. The eight words are the
    // two fence lines, the block opener, the image split at the space in its path, "w", "x" and
    // the run of e's.
    const std::string body = "```\n:::secret[x]\n```\n![i](<_media/a b.png>) w\u3000x\n" + std::string(600, 'e');
    auto p = preview_markdown_text("---\nfolder: Work\n---\n" + body, "Mail.md");
    EXPECT_TRUE(p.has_frontmatter);
    EXPECT_TRUE(p.has_secrets);
    EXPECT_TRUE(p.has_media_refs);
    EXPECT_EQ(p.word_count, 8u);
    // 500 characters: the ideographic space is one character of three bytes.
    EXPECT_EQ(p.content_preview, body.substr(0, 502));
    EXPECT_THAT(p.warnings,
                ElementsAre("Contains :::secret blocks \u2014 values will be encrypted on import",
                            "Contains _media/ image references \u2014 media files are not copied during import"));

    testing::TempDir vault("nuvrel-md");
    // The stored page differs from the preview in the case of both title (MAIL, Mail) and folder
    // (work, Work), so only a match that ignores case finds it.
    ASSERT_TRUE(testing::spit(vault / "work/m.md",
                              "---\nid: x\ntitle: MAIL\ncreated_at: 2025-01-01T00:00:00Z\n"
                              "updated_at: 2025-01-01T00:00:00Z\nfolder: work\n---\nb\n"));
    mark_markdown_duplicate(p, vault.path());
    EXPECT_TRUE(p.duplicate_exists);
    EXPECT_EQ(p.warnings.back(), "A page with this title already exists in the target folder");
    // Without front matter the folder is "general", so the same title in "work" is no duplicate.
    auto other = preview_markdown_text("x", "Mail.md");
    mark_markdown_duplicate(other, vault.path());
    EXPECT_FALSE(other.duplicate_exists);
    EXPECT_THAT(other.warnings, IsEmpty());
}

TEST(MarkdownPreview, ReadLimits) {
    testing::TempDir dir("nuvrel-md");
    const auto read = [](const std::string& path) { return read_markdown_import_file(path, MarkdownRead::Preview); };
    // Writes the text and returns its path; bad.md and zero.md are read again further down, so
    // they must be written first.
    const auto at = [&](const char* name, const std::string& text) {
        EXPECT_TRUE(testing::spit(dir / name, text));
        return (dir / name).string();
    };
    // The limit is inclusive: exactly the maximum passes and one byte more is refused, though the
    // rounded size in the message still reads 5.0 MB.
    EXPECT_TRUE(read(at("max.md", std::string(kMaxMarkdownImportBytes, 'a'))));
    EXPECT_EQ(read(at("big.md", std::string(kMaxMarkdownImportBytes + 1, 'a'))).error().command_text(),
              "Parse error: File too large (5.0 MB). Maximum is 5 MB.");
    // The explicit length keeps the null byte and what follows it; a plain literal would end at
    // "a".
    EXPECT_EQ(read(at("zero.md", std::string("a\0b", 3))).error().command_text(),
              "Parse error: File contains null bytes \u2014 appears to be binary");
    EXPECT_THAT(read(at("bad.md", "a\xff")).error().command_text(),
                ::testing::StartsWith("Parse error: Not a valid text file: "));
    // The same bytes give a parse error in a preview but a read error in an import, whereas null
    // bytes are reported alike in both.
    EXPECT_THAT(read_markdown_import_file((dir / "bad.md").string(), MarkdownRead::Import).error().command_text(),
                ::testing::StartsWith("Failed to read file: stream did not contain valid UTF-8"));
    EXPECT_EQ(read_markdown_import_file((dir / "zero.md").string(), MarkdownRead::Import).error().command_text(),
              "Parse error: File contains null bytes \u2014 appears to be binary");
    EXPECT_THAT(read((dir / "none.md").string()).error().command_text(),
                ::testing::StartsWith("Failed to read file: "));
}

}  // namespace
}  // namespace nuvrel::transfer
