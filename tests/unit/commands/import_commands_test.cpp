// The import commands' failure replies through the dispatcher: the file's under "Import", the
// vault's and its pages' under "Page".
#include <gtest/gtest.h>

#include <string>

#include "support/command_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault_state.hpp"

namespace {

using namespace nuvrel::commands;

// The fixture's vault is managed but never opened, so a command that gets past its file still
// fails, on the vault.
class ImportCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { commands_.manage(std::make_shared<VaultState>()); }
    // Returns the path even when the write failed: EXPECT records the failure and carries on,
    // where ASSERT would not compile in a function that returns a value.
    std::string file(const char* name, const std::string& text) {
        EXPECT_TRUE(nuvrel::testing::spit(dir_ / name, text));
        return (dir_ / name).string();
    }
    Reply call(std::string_view name, const std::string& args) { return commands_.call(name, args); }

    nuvrel::testing::CommandFixture commands_;
    nuvrel::testing::TempDir dir_{"nuvrel-import-cmd"};
};

TEST_F(ImportCommandsTest, FailureRepliesNameTheirSide) {
    const auto md = file("a.md", "# A\n");
    // The length is given because a string built from the bare literal would stop at the null byte
    // and hold just "a".
    const auto zero = file("zero.md", std::string("a\0b", 3));
    // Paths are spliced into the JSON unescaped, so they must hold no quote or backslash. The
    // vault is closed for all three cases: a.md reads well and so reaches the vault's error, while
    // zero.md is refused for its bytes first.
    struct Case {
        const char* command;
        std::string args;
        const char* reply;
    } cases[] = {
        {"preview_markdown_import", R"({"filePath":")" + md + R"("})", R"({"Page":"Vault not open"})"},
        {"preview_markdown_import", R"({"filePath":")" + zero + R"("})",
         "{\"Import\":\"Parse error: File contains null bytes \u2014 appears to be binary\"}"},
        {"preview_import", R"({"filePath":")" + (dir_ / "none.csv").string() + R"(","format":"LastPass"})",
         R"({"Import":"file not found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Reply r = call(c.command, c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.json, c.reply);
    }
}

}  // namespace
