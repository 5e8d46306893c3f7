// Single-block edits of a plaintext body.
#include "pages/block_edit.hpp"

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "pages/secret_lines.hpp"

namespace {

using namespace nuvrel::pages;

TEST(BlockEdit, RemoveBlock) {
    // In the blank-run case the three empty lines between p1 and p2 shrink to one although the
    // block is elsewhere, so removal tidies the whole body. The empty flag is true when only
    // headings or blank lines remain: "# H\n" counts as empty, "# H\n\npara\n" does not. With two
    // equal labels only the first block goes.
    struct Case {
        const char* name;
        std::string body, label, want;
        bool empty;
    } cases[] = {
        {"between heading and paragraph", "# H\n\n:::secret[a]\nk: v\n:::\n\npara\n", "a", "# H\n\npara\n", false},
        {"only block under a heading", "# H\n\n:::secret[a]\nk: v\n:::\n", "a", "# H\n", true},
        {"only block", ":::secret[a]\nk: v\n:::\n", "a", "\n", true},
        {"blank runs shrink everywhere", "p1\n\n\n\np2\n:::secret[a]\n:::\n", "a", "p1\n\np2\n", false},
        {"carriage returns become line feeds", "x\r\n:::secret[a]\r\nk: v\r\n:::\r\ny\r\n", "a", "x\ny\n", false},
        {"no final line feed stays so", "x\n:::secret[a]\n:::\ny", "a", "x\ny", false},
        {"final blank line shrinks", "x\n:::secret[a]\n:::\ny\n\n", "a", "x\ny\n", false},
        {"first of two alike", ":::secret[a]\n1\n:::\n:::secret[a]\n2\n:::\n", "a", ":::secret[a]\n2\n:::\n", false},
        {"sealed block goes too", "t\n:::secret[a]\nenc:v1:AAAA\n:::\n", "a", "t\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = remove_secret_block(c.body, c.label);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->content, c.want);
        EXPECT_EQ(r->effectively_empty, c.empty);
    }
    // A block inside a code fence is plain text, and a block without its closing line is no block;
    // both count as not found.
    EXPECT_EQ(remove_secret_block("```\n:::secret[a]\n:::\n```\n", "a").error(), SecretBlockErrorKind::BlockNotFound);
    EXPECT_EQ(remove_secret_block(":::secret[a]\nk: v\n", "a").error(), SecretBlockErrorKind::BlockNotFound);
}

TEST(BlockEdit, JoinedLinesKeepTheFinalBreaks) {
    // The original body is passed to the join because the lines alone need not tell how the text
    // ended.
    for (const std::string body : {"x\ny", "x\ny\n", "x\ny\n\n", "\n", "\n\n", ""})
        EXPECT_EQ(join_body_lines(split_body_lines(body), body), body) << body;
    // Renaming keeps the final blank line, which removal would shrink.
    const std::string two = "a\n:::secret[old]\nk: v\n:::\n\n";
    EXPECT_EQ(*rename_secret_block_label(two, "old", "new"), "a\n:::secret[new]\nk: v\n:::\n\n");
}

TEST(BlockEdit, RenameLabel) {
    // The opening line is indented, has text after the label and ends in a carriage return. The
    // rename keeps the indent, drops the trailing text and turns the line end into a line feed.
    const std::string body = "x\r\n  :::secret[old] trailing\nenc:v1:AAAA\n:::\n:::secret[other]\n:::\n";
    auto r = rename_secret_block_label(body, "old", "new]\\");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "x\n  :::secret[new\\]\\\\]\nenc:v1:AAAA\n:::\n:::secret[other]\n:::\n");
    // Equal labels return the body as it was, carriage return included, even though no block is
    // called zzz.
    EXPECT_EQ(*rename_secret_block_label(body, "zzz", "zzz"), body);
    // The clash with an existing label is reported before the missing source block; only a free
    // new label brings out BlockNotFound.
    EXPECT_EQ(rename_secret_block_label(body, "missing", "other").error(), SecretBlockErrorKind::LabelConflict);
    EXPECT_EQ(rename_secret_block_label(body, "missing", "fresh").error(), SecretBlockErrorKind::BlockNotFound);
    EXPECT_EQ(rename_secret_block_label(body, "old", "a\nb").error(), SecretBlockErrorKind::InvalidInput);
    // In order: the control character U+0085 in valid UTF-8, a stray continuation byte, a sequence
    // cut off at the end, and one broken by a letter. Tab is the control character still accepted
    // below.
    for (const char* bad : {"a\xc2\x85", "a\x85", "a\xc3", "\xe2\x82z"})
        EXPECT_EQ(rename_secret_block_label(body, "old", bad).error(), SecretBlockErrorKind::InvalidInput) << bad;
    EXPECT_TRUE(rename_secret_block_label(body, "old", "a\tb"));
}

TEST(BlockEdit, ApiAnswersAndStorage) {
    EXPECT_EQ(secret_edit_error_to_api(SecretBlockErrorKind::BlockNotFound),
              (BlockEditApiError{404, "BLOCK_NOT_FOUND", "Secret block not found"}));
    EXPECT_EQ(secret_edit_error_to_api(SecretBlockErrorKind::LabelConflict).status, 409);
    EXPECT_EQ(secret_edit_error_to_api(SecretBlockErrorKind::Sealed).code, "BAD_REQUEST");
    EXPECT_EQ(secret_edit_error_to_api(SecretBlockErrorKind::InvalidInput).message,
              "Secret label and field values may not contain newlines or control characters");

    auto k = nuvrel::base::random_array<32>();
    ASSERT_TRUE(k);
    const std::string body = "t\n:::secret[a]\npassword: s3cr3t\n:::\n";
    // With false only the block contents are sealed and the text around them stays readable; with
    // true the whole body becomes one sealed value.
    auto blocks = encrypt_body_for_storage(false, body, *k);
    ASSERT_TRUE(blocks);
    EXPECT_EQ(blocks->find("s3cr3t"), std::string::npos);
    EXPECT_TRUE(blocks->starts_with("t\n"));
    auto whole = encrypt_body_for_storage(true, body, *k);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->starts_with("enc:v1:"));
    // Three bytes instead of 32, to make the cipher itself fail and reach the caller as a 500.
    std::uint8_t short_key[3] = {1, 2, 3};
    auto bad = encrypt_body_for_storage(true, body, short_key);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 500);
    EXPECT_TRUE(bad.error().message.starts_with("Encrypt failed: crypto error: ")) << bad.error().message;
}

}  // namespace
