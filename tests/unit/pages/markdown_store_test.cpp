#include "pages/markdown_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "pages/page_ops.hpp"
#include "pages/secret.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::pages {
namespace {

const std::array<std::uint8_t, 32> kMarkdownStoreKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                                        7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2};

// The rule of a page save: blocks sealed in place, a credential outside any block seals the whole
// body; the stored file never holds the secret, the returned page holds the plain body.
TEST(MarkdownStore, StoresABodyByThePageSaveRule) {
    struct Case {
        const char* name;
        std::string body;
        std::string secret;
        bool whole;
    };
    const std::vector<Case> cases = {
        {"block", "# Bank\n:::secret[Login]\npassword: blk-pw-1\n:::\ntail\n", "blk-pw-1", false},
        {"key_outside_block",
         "# Server\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
         "-----END OPENSSH PRIVATE KEY-----\n",
         "BEGIN", true},
        {"plain", "just words\n", "", false},
    };
    testing::TempDir vault("nuvrel-mdstore");
    for (const auto& c : cases) {
        auto page = store_markdown_page(vault.path(), c.name, "notes/in", c.body, {"t1", "t2"}, kMarkdownStoreKey);
        ASSERT_TRUE(page) << c.name << ": " << page.error().to_string();
        EXPECT_EQ(page->content, c.body) << c.name;
        EXPECT_EQ(page->meta.encrypted, c.whole) << c.name;
        EXPECT_EQ(page->meta.auto_encrypted, c.whole) << c.name;
        EXPECT_THAT(page->meta.tags, ::testing::ElementsAre("t1", "t2")) << c.name;
        const std::string file = testing::slurp(vault / page->path);
        if (!c.secret.empty()) EXPECT_THAT(file, ::testing::Not(::testing::HasSubstr(c.secret))) << c.name;
        auto stored = load_page(vault.path(), page->path);
        ASSERT_TRUE(stored) << c.name;
        auto opened =
            open_page_for_reply(*stored, base::SecretBytes(kMarkdownStoreKey.begin(), kMarkdownStoreKey.end()));
        ASSERT_TRUE(opened) << c.name;
        EXPECT_EQ(opened->content, c.body) << c.name;
    }
    auto refused = store_markdown_page(vault.path(), "T", "", "x", {}, kMarkdownStoreKey);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid folder name: path cannot be empty");
}

}  // namespace
}  // namespace nuvrel::pages
