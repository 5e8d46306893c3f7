#include "transfer/folder_import.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pages/page_ops.hpp"
#include "pages/vault_files.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace nuvrel::transfer {
namespace {

namespace fs = std::filesystem;
using nuvrel::testing::key_of;
using nuvrel::testing::spit;
using nuvrel::testing::TempDir;

TEST(SplitMarkdownFile, TitleAndBody) {
    struct Case {
        const char* name;
        std::string text;
        std::string title;
        std::string body;
    } cases[] = {
        {"yaml title keeps its own quotes", "---\ntitle: 'Say \"hi\": ''ok'''\ntags: [a]\n---\n\nbody",
         "Say \"hi\": 'ok'", "body"},
        {"quoted title", "---\ntitle: \"Quoted\"\n---\nb", "Quoted", "b"},
        {"no title line", "---\nfolder: x\n---\nb", "stem", "b"},
        {"empty front matter", "---\n---\n\nb", "stem", "b"},
        {"unclosed front matter", "---\ntitle: x\nbody", "stem", "---\ntitle: x\nbody"},
        {"crlf front matter", "---\r\ntitle: T\r\n---\r\nb", "T", "\r\nb"},
        {"broken yaml falls back to the line rule", "---\ntitle: \"A\" x: [\n---\nb", "A\" x: [", "b"},
        {"heading", "# Head line \r\n\n\nrest", "Head line", "rest"},
        {"indented heading is text", " # no\nrest", "stem", " # no\nrest"},
        {"plain", "just text", "stem", "just text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tb = split_markdown_file(c.text, "stem");
        EXPECT_EQ(tb.title, c.title);
        EXPECT_EQ(tb.body, c.body);
    }
}

struct Imported {
    std::string title;
    std::string folder;
    std::string content;
};

std::vector<Imported> stored_pages(const fs::path& vault, std::string_view under) {
    std::vector<Imported> out;
    for (const auto& e : fs::recursive_directory_iterator(vault / under)) {
        if (!e.is_regular_file()) continue;
        auto p = pages::parse_page_text(nuvrel::testing::slurp(e.path()));
        if (p) out.push_back({p->meta.title, p->meta.folder, p->body});
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.title < b.title; });
    return out;
}

TEST(ImportMarkdownFolder, TakesMarkdownBelowTheSourceAndNothingElse) {
    TempDir root;
    const fs::path vault = root / "vault", src = root / "src";
    fs::create_directories(vault);
    ASSERT_TRUE(spit(src / "a.md", "# A\ntext"));
    ASSERT_TRUE(spit(src / "sub/b.markdown", "b text"));
    ASSERT_TRUE(spit(src / ".hidden/c.md", "c"));
    ASSERT_TRUE(spit(src / "d.MD", "d"));
    ASSERT_TRUE(spit(src / "e.txt", "e"));
    ASSERT_TRUE(spit(src / "_media/m.md", "m"));
    ASSERT_TRUE(spit(src / ".x.md", "hidden file"));
    ASSERT_TRUE(spit(src / "bad.md", "\xff\xfe"));
    ASSERT_TRUE(spit(root / "outside.md", "OUTSIDE TEXT"));
    fs::create_symlink(root / "outside.md", src / "link.md");
    fs::create_symlink(root / "outside.md" / "..", src / "updir");
    fs::create_directories(src / "loop");
    fs::create_symlink(src, src / "loop" / "again");
    ASSERT_EQ(::mkfifo((src / "fifo.md").c_str(), 0600), 0);

    const auto key = key_of(3);
    auto r = import_markdown_folder(vault, key, src, "in");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->imported, 3u);
    EXPECT_EQ(r->skipped, 0u);
    EXPECT_EQ(r->errors,
              (std::vector<std::string>{"bad: stream did not contain valid UTF-8", "fifo: not a regular file",
                                        "link: Too many levels of symbolic links (os error 40)"}));
    const auto got = stored_pages(vault, "in");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].title, ".x");
    EXPECT_EQ(got[1].title, "A");
    EXPECT_EQ(got[1].content, "text");
    EXPECT_EQ(got[1].folder, "in");
    EXPECT_EQ(got[2].title, "b");
    EXPECT_EQ(got[2].folder, "in/sub");
    ASSERT_EQ(r->pages.size(), 3u);
    for (const auto& e : fs::recursive_directory_iterator(vault))
        if (e.is_regular_file()) EXPECT_EQ(nuvrel::testing::slurp(e.path()).find("OUTSIDE"), std::string::npos);
}

TEST(ImportMarkdownFolder, BodiesGoThroughThePageWriter) {
    TempDir root;
    const fs::path vault = root / "vault", src = root / "src";
    fs::create_directories(vault);
    ASSERT_TRUE(spit(src / "block.md", "---\ntitle: Block\n---\nintro\n:::secret[s]\npassword: pw1\n:::\n"));
    ASSERT_TRUE(spit(src / "loose.md", "aws AKIAABCDEFGHIJKLMNOP\n"));
    const auto key = key_of(3);
    auto r = import_markdown_folder(vault, key, src, "in");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->imported, 2u);
    for (const auto& p : r->pages) {
        const std::string disk = nuvrel::testing::slurp(vault / p.path);
        EXPECT_EQ(disk.find("pw1"), std::string::npos);
        EXPECT_EQ(disk.find("AKIA"), std::string::npos);
        EXPECT_EQ(p.meta.auto_encrypted, p.meta.title == "loose");
        auto opened =
            pages::open_page_for_reply(*pages::load_page(vault, p.path), base::SecretBytes(key.begin(), key.end()));
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->content, p.content);
    }
}

TEST(ImportMarkdownFolder, Refusals) {
    TempDir root;
    fs::create_directories(root / "vault");
    ASSERT_TRUE(spit(root / "file", "x"));
    const auto key = key_of(3);
    for (const fs::path& src : {root / "missing", root / "file"}) {
        auto r = import_markdown_folder(root / "vault", key, src, "in");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "page not found: Source folder not found: " + src.string());
    }
}

}  // namespace
}  // namespace nuvrel::transfer
