/*
 * Checks the serve policy from the bottom up: glob matching, the decision for one request, parsing
 * of the TOML text, and loading from a file. Parsing settles only the shape of the rules; the
 * loader also refuses rules with blank or empty parts. Decisions take a callback that tells how
 * many clients carry a name, so the tests can make a name unique or shared without any client
 * list.
 */
#include "serve/policy.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::serve {
namespace {

// The star stands for any run of characters, empty or with slashes and dots in it, and the
// question mark is no wildcard. Matching is case-sensitive and covers the whole text. For "a*b*c"
// on "abbc" one star takes the extra b and the other nothing; "acb" fails because no c follows the
// b.
TEST(GlobMatch, Table) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*", "", true},
        {"*", "a/b.c", true},
        {"page.*", "page.read", true},
        {"page.*", "page.x", true},
        {"page.*", "pages.read", false},
        {"*.read", "secret.read", true},
        {"Page.read", "page.read", false},
        {"", "", true},
        {"", "x", false},
        {"**", "abc", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "abbc", true},
        {"a*b*c", "acb", false},
        {"é*", "éa", true},
        {"?", "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

// Makes every name unique, so rules may match by name.
std::size_t carriers_one(std::string_view) {
    return 1;
}

TEST(PolicyAllows, FirstAllowingRuleWinsElseDenyWithTheMessage) {
    auto rules = parse_serve_policy(R"(
[[rule]]
client = "Reader"
actions = ["page.*"]
targets = ["general/*"]
[[rule]]
client = "c-2"
actions = ["*"]
targets = ["*"]
)");
    ASSERT_TRUE(rules) << rules.error();
    auto allow = [&](std::string_view id, std::string_view name, std::string_view action, std::string_view target) {
        return std::holds_alternative<api::PolicyAllow>(policy_allows(*rules, id, name, action, target, carriers_one));
    };
    EXPECT_TRUE(allow("c-1", "Reader", "page.read", "general/x.md"));
    EXPECT_FALSE(allow("c-1", "Reader", "page.read", "work/x.md"));
    // The second rule matches by id although the name is "Other", and its "*" target accepts the
    // empty target.
    EXPECT_TRUE(allow("c-2", "Other", "secret.read", ""));
    // Client names are compared with case, so "reader" misses the rule for "Reader", and the id
    // "c-3" is in no rule.
    EXPECT_FALSE(allow("c-3", "reader", "page.read", "general/x.md"));
    auto d = policy_allows(*rules, "c-1", "Reader", "page.delete", "work/x.md", carriers_one);
    ASSERT_TRUE(std::holds_alternative<api::PolicyDeny>(d));
    // The message names the client by its name, not by its id "c-1".
    EXPECT_EQ(std::get<api::PolicyDeny>(d).message,
              "policy does not allow page.delete on work/x.md for client 'Reader'");
    // A name several clients carry matches none of them; the id still does.
    auto two = [](std::string_view) -> std::size_t { return 2; };
    EXPECT_FALSE(std::holds_alternative<api::PolicyAllow>(
        policy_allows(*rules, "c-1", "Reader", "page.read", "general/x.md", two)));
    EXPECT_TRUE(std::holds_alternative<api::PolicyAllow>(policy_allows(*rules, "c-2", "x", "a", "b", two)));
    EXPECT_TRUE(check_rule_names(*rules, carriers_one));
    // Rules are numbered from 1 in the message.
    auto refused = check_rule_names(*rules, two);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "policy rule 1 names 'Reader', which 2 clients carry; name the client by its id");
}

// A missing rule list loads as zero rules, unknown keys are ignored, and a rule may also be an
// array in the order client, actions, targets. That array must have all three elements.
TEST(ParseServePolicy, ShapesAndMessages) {
    struct Case {
        const char* text;
        const char* error;  // null: loads
        std::size_t rules;
    } cases[] = {
        {"other = 1\n", nullptr, 0},
        {"rule = [[\"*\", [\"*\"], [\"*\"]]]\n", nullptr, 1},
        {"rule = [{client = \"a\", actions = [\"x\"], targets = [\"y\"], note = 1}]\n", nullptr, 1},
        {"[rule]\nclient = \"a\"\n", "invalid type: map, expected a sequence", 0},
        {"[[rule]]\nclient = \"a\"\nactions = [\"x\"]\n", "missing field `targets`", 0},
        {"rule = [[\"a\", [\"x\"]]]\n", "invalid length 2, expected struct Rule with 3 elements", 0},
        {"[[rule]]\nclient = 5\nactions = []\ntargets = []\n", "invalid type: integer `5`, expected a string", 0},
    };
    for (const auto& c : cases) {
        auto r = parse_serve_policy(c.text);
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r) << c.text << r.error();
            EXPECT_EQ(r->size(), c.rules);
        }
    }
    // A repeated key is refused; only the refusal is checked, not its wording.
    EXPECT_FALSE(parse_serve_policy("[[rule]]\nclient = \"a\"\nclient = \"b\"\n"));
}

// In the second row rule 1 passes, since " x " is not blank, so the error has to name rule 2.
TEST(LoadServePolicy, ChecksInFileOrder) {
    testing::TempDir dir;
    const auto path = dir / "policy.toml";
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"[[rule]]\nclient = \"  \"\nactions = [\"x\"]\ntargets = [\"y\"]\n", "policy rule 1 has an empty client"},
        {"[[rule]]\nclient = \" x \"\nactions = [\"x\"]\ntargets = [\"y\"]\n[[rule]]\nclient = \"b\"\nactions = "
         "[\"x\"]\ntargets = []\n",
         "policy rule 2 for 'b' needs at least one action and one target"},
        {"x = ", "policy file: "},
    };
    for (const auto& c : cases) {
        testing::spit(path, std::string_view(c.text));
        auto r = load_serve_policy(path);
        ASSERT_FALSE(r) << c.text;
        // Only the start is compared, because the parser's or the system's own wording may follow
        // it.
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
    auto missing = load_serve_policy(dir / "none.toml");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("cannot read policy ")) << missing.error();
}

}  // namespace
}  // namespace nuvrel::serve
