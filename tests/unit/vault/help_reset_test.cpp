// The help-page reset: it writes the pages whatever version the settings record, keeps a page
// the user encrypted, and records the program's version only when every write succeeded.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vault/help_pages.hpp"
#include "vault/vault_config.hpp"

namespace fs = std::filesystem;
namespace nt = nuvrel::testing;
namespace vault = nuvrel::vault;

// The reset takes only the vault folder, so it has no key and must recognise the encrypted page by
// its stored text.
TEST(HelpReset, RewritesAtTheCurrentVersionAndKeepsEncryptedPages) {
    nt::TempDir dir;
    fs::create_directories(dir / ".securenotes");
    vault::write_help_pages(dir.path());
    ASSERT_EQ(vault::read_config(dir.path()).help_pages_version, "4.2.0");
    // Front matter of the first page with `encrypted: true` added; the body is no real ciphertext,
    // which is enough because the reset must leave it alone without opening it.
    const std::string sealed =
        "---\nid: s\ntitle: 01. Welcome to Nuvrel\ncreated_at: 2024-01-01T00:00:00Z\nupdated_at: "
        "2024-01-01T00:00:00Z\nencrypted: true\n---\nenc:v1:xxxx";
    std::string welcome;
    // The page is looked up by title, so the test does not depend on how the page files are named.
    for (const auto& e : fs::directory_iterator(dir / "help"))
        if (nt::slurp(e.path()).find("title: 01. Welcome") != std::string::npos) welcome = e.path().string();
    ASSERT_FALSE(welcome.empty());
    ASSERT_TRUE(nt::spit(welcome, sealed));

    auto n = vault::reset_help_pages(dir.path());
    ASSERT_TRUE(n);
    // The count includes the kept page: one of the 15 files still holds the sealed text, so at
    // most 14 were rewritten, yet the answer is 15.
    EXPECT_EQ(*n, 15u);
    EXPECT_EQ(nt::slurp(welcome), sealed);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "help"), fs::directory_iterator()), 15);
    EXPECT_EQ(vault::read_config(dir.path()).help_pages_version, "4.2.0");
}

TEST(HelpReset, AFailedWriteIsTheAnswerAndLeavesTheVersionOpen) {
    nt::TempDir dir;
    fs::create_directories(dir / ".securenotes");
    ASSERT_TRUE(vault::write_config(dir.path(), vault::VaultConfig{}));
    // A plain file named `help` blocks the folder of that name, so the pages cannot be written.
    ASSERT_TRUE(nt::spit(dir / "help", "a file, not a folder\n"));
    auto n = vault::reset_help_pages(dir.path());
    ASSERT_FALSE(n);
    EXPECT_FALSE(n.error().to_string().empty());
    EXPECT_EQ(vault::read_config(dir.path()).help_pages_version, "0.0.0");
    // The blocking file must survive, as the reset may not clear it to make room.
    EXPECT_EQ(nt::slurp(dir / "help"), "a file, not a folder\n");
}
