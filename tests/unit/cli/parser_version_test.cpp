// A version request answered before the tree is built gives what the whole parse gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/parser.hpp"

namespace nuvrel::cli {
namespace {

// The early answer to a version request must equal, in kind and text, the one parse_arguments
// returns through its error channel. Words after a leading version flag, even an unknown option or
// --help, must not change it.
TEST(RootVersionRequest, AnswersAsTheWholeParse) {
    const CommandNode tree = build_command_tree();
    const std::vector<std::vector<std::string>> asks = {
        {"--version"}, {"-V"}, {"--version", "status"}, {"-V", "--bogus"}, {"--version", "--help"}};
    for (const auto& words : asks) {
        const auto early = root_version_request(words);
        ASSERT_TRUE(early.has_value()) << words[0];
        const auto parsed = parse_arguments(tree, words, "nuvrel");
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(early->kind, parsed.error().kind);
        EXPECT_EQ(early->text, parsed.error().text);
    }
}

TEST(RootVersionRequest, LeavesEverythingElseToTheParse) {
    // The shortcut looks at the first word alone and needs an exact match. A version flag with a
    // value, or one placed after a command, another option or "--", gives nullopt, so that the
    // parse decides.
    const std::vector<std::vector<std::string>> others = {
        {}, {"--help"}, {"--version=1"}, {"status", "--version"}, {"--tray", "--version"}, {"--", "--version"}};
    for (const auto& words : others) EXPECT_FALSE(root_version_request(words).has_value());
}

}  // namespace
}  // namespace nuvrel::cli
