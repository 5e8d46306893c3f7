// The block locator agrees with the extent rule of encryption: what it calls plain is what
// encryption would seal, what it calls sealed is what encryption left as one value.
#include "pages/located_blocks.hpp"

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "pages/secret.hpp"

using namespace nuvrel::pages;

namespace {

// Names the three flags in the order they are passed: encrypted, empty, closed.
LocatedSecretBlock block(std::string label, bool encrypted, bool empty, bool closed) {
    return {std::move(label), encrypted, empty, closed};
}

}  // namespace

// A block reads as sealed only when a value with the enc:v1: prefix is all it holds besides blank
// space, so a note line before the value makes it plain. The bare prefix is enough. Blocks inside
// a fence and malformed openings are not reported, while a block that is never closed is reported
// with closed set to false. Labels come back with their escapes resolved: a\]b\\c is returned as
// a]b\c.
TEST(LocateSecretBlocks, States) {
    struct Case {
        const char* name;
        const char* body;
        std::vector<LocatedSecretBlock> want;
    } cases[] = {
        {"plain", "x\n:::secret[Bank]\npassword: hunter2\n:::\ny", {block("Bank", false, false, true)}},
        {"sealed", ":::secret[Bank]\n  enc:v1:AAAA  \n:::", {block("Bank", true, false, true)}},
        {"prefix only", ":::secret[A]\nenc:v1:\n:::", {block("A", true, false, true)}},
        {"sealed after text", ":::secret[A]\nnote\nenc:v1:AAAA\n:::", {block("A", false, false, true)}},
        {"empty", ":::secret[E]\n\n   \n:::", {block("E", false, true, true)}},
        {"nothing inside", ":::secret[E]\n:::", {block("E", false, true, true)}},
        {"in a fence", "```\n:::secret[F]\npassword: x\n:::\n```", {}},
        {"tilde fence",
         "~~~~\n:::secret[F]\npassword: x\n:::\n~~~~\n:::secret[G]\n:::",
         {block("G", false, true, true)}},
        {"never closed", "a\n:::secret[Open]\npassword: x\nmore", {block("Open", false, false, false)}},
        {"escaped label", ":::secret[a\\]b\\\\c]\nk: v\n:::", {block("a]b\\c", false, false, true)}},
        {"crlf", ":::secret[W]\r\npassword: x\r\n:::\r\n", {block("W", false, false, true)}},
        {"indented close", ":::secret[I]\nk: v\n   :::   \nafter", {block("I", false, false, true)}},
        {"two blocks",
         ":::secret[A]\nk: v\n:::\n:::secret[B]\nenc:v1:Zm9v\n:::",
         {block("A", false, false, true), block("B", true, false, true)}},
        {"malformed opening", ":::secret Bank\npassword: x\n:::", {}},
        {"empty label", ":::secret[]\npassword: x\n:::", {block("", false, false, true)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(locate_secret_blocks(c.body), c.want);
    }
}

// Whatever encryption seals reads as sealed afterwards, and nothing else changes state.
TEST(LocateSecretBlocks, MatchesEncryption) {
    auto raw = nuvrel::base::random_array<32>();
    ASSERT_TRUE(raw);
    // No states are written down for these bodies. The locator's answer before encryption predicts
    // the one after it, so the two rules are tested against each other. In the last body the empty
    // closed block must become sealed and the open one must not.
    const char* bodies[] = {
        ":::secret[A]\n```\n:::\nstill inside?\n```\n:::\n:::secret[B]\nk: v\n:::",
        "```\n:::secret[X]\n```\n:::secret[Y]\nk: v\n:::",
        ":::secret[A]\nk: v\n:::secret[B]\nk2: v2\n:::",
        ":::secret[A]\n\n:::\n:::secret[B]\nk: v\n",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        auto stored = encrypt_secret_blocks(body, *raw);
        ASSERT_TRUE(stored);
        const auto before = locate_secret_blocks(body);
        const auto after = locate_secret_blocks(*stored);
        // Encryption must neither add nor remove a block, and the loop indexes both lists with one
        // count, so this check is fatal.
        ASSERT_EQ(before.size(), after.size());
        for (std::size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(after[i].label, before[i].label);
            // Every closed block is sealed, an empty one too; an unclosed one stays as written.
            EXPECT_EQ(after[i].encrypted, before[i].closed) << i;
            // The empty flag is left out of the comparison on purpose, because an empty closed
            // block holds a sealed value afterwards.
            EXPECT_EQ(after[i].closed, before[i].closed) << i;
        }
    }
}
