// The vault figures over page files on disk: the empty vault's exact reply, and what counts as
// a secret, a folder and a tag.
#include "utilities/vault_statistics.hpp"

#include <gtest/gtest.h>

#include "pages/secret.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "unit/utilities/vault_pages.hpp"

using namespace nuvrel::utilities;

namespace {

// With no pages the average is written as 0.0 instead of dividing by zero, and the empty
// collections still appear in the reply.
TEST(VaultStatistics, EmptyVault) {
    nuvrel::testing::TempDir vault;
    EXPECT_EQ(vault_stats_json(compute_vault_stats(vault.path())),
              R"({"total_pages":0,"total_folders":0,"total_secrets":0,"total_tags":0,"total_size_bytes":0,)"
              R"("pages_by_folder":{},"avg_secrets_per_page":0.0,"top_tags":[]})");
}

TEST(VaultStatistics, WhatCounts) {
    nuvrel::testing::TempDir vault;
    const auto key = nuvrel::testing::test_key();
    auto page = [&](std::string path, std::string folder, std::vector<std::string> tags, std::string body) {
        nuvrel::testing::PageSpec p{path, path, std::move(body)};
        p.folder = std::move(folder);
        p.tags = std::move(tags);
        nuvrel::testing::write_page(vault.path(), p, key);
    };
    // The second opener stands inside a code fence and is plain text, so this page adds one
    // secret, not two. "work" is listed twice to separate the number of uses from the number of
    // distinct tags.
    page("a.md", "credentials", {"work", "work", "Work"},
         ":::secret[A]\npassword: x\n:::\n```\n:::secret[F]\n:::\n```\n");
    page("b.md", "credentials", {}, "plain\n");
    // A whole body stored encrypted shows no openers.
    auto sealed = nuvrel::pages::encrypt_full_body(":::secret[H]\nx\n:::\n", key);
    ASSERT_TRUE(sealed);
    page("c.md", "", {}, *sealed);
    std::filesystem::create_directories(vault / "empty-folder");
    auto r = compute_vault_stats(vault.path());
    EXPECT_EQ(r.total_pages, 3u);
    // Folders come from the pages' own metadata: "credentials" and the empty name make two. The
    // directory created on disk adds nothing.
    EXPECT_EQ(r.total_folders, 2u);
    EXPECT_EQ(r.total_secrets, 1u);
    EXPECT_EQ(r.total_tags, 2u);
    const auto size = [&](const char* p) { return nuvrel::testing::slurp(vault / p).size(); };
    // The size is that of the files as stored, with metadata and sealed blocks, not of the
    // plaintext bodies.
    EXPECT_EQ(r.total_size_bytes, size("a.md") + size("b.md") + size("c.md"));
    using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
    EXPECT_EQ(r.pages_by_folder, (Counts{{"credentials", 2}, {"", 1}}));
    // A repeat within one page counts again, giving "work" 2, while total_tags counts it once.
    // "Work" is a tag of its own.
    EXPECT_EQ(r.top_tags, (Counts{{"work", 2}, {"Work", 1}}));
    // One secret over three pages, written in full without rounding.
    EXPECT_NE(vault_stats_json(r).find(R"("avg_secrets_per_page":0.3333333333333333,)"), std::string::npos);
}

}  // namespace
