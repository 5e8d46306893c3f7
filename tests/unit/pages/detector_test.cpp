#include "pages/detector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nuvrel::pages {

void PrintTo(const PlaintextFinding& f, std::ostream* os) {
    *os << f.kind << "@" << f.line;
}

namespace {

std::string rep(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

const std::string kAlnum36 = "a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8";  // 36
const std::string kHigh = "aB3kL9mQ2xR7vT1zQw";                       // 18 characters, entropy > 4
const std::string kHex64 = rep("0123456789abcdef", 4);

struct Case {
    const char* name;
    std::string text;
    std::vector<PlaintextFinding> want;
};

std::vector<PlaintextFinding> at1(const char* kind) {
    return {{kind, 1}};
}

TEST(PlaintextDetector, Cases) {
    const std::vector<Case> cases = {
        // known shapes
        {"pem rsa", "-----BEGIN RSA PRIVATE KEY-----", at1("private-key-pem")},
        {"pem plain", "x-----BEGIN PRIVATE KEY-----x", at1("private-key-pem")},
        {"pem pgp block", "-----BEGIN PGP PRIVATE KEY BLOCK-----", at1("private-key-pem")},
        {"pem public", "-----BEGIN PUBLIC KEY-----", {}},
        {"aws", "id AKIAIOSFODNN7EXAMPLE here", at1("aws-access-key")},
        {"aws too long", "AKIAIOSFODNN7EXAMPLEX", {}},
        {"aws lower case", "AKIAiosfodnn7example", {}},
        {"github", "ghp_" + kAlnum36, at1("github-token")},
        {"github short", "gho_" + kAlnum36.substr(1), {}},
        {"github fine grained", "github_pat_" + rep("A_1", 8), at1("github-fine-grained-token")},
        {"stripe live", "sk_live_" + rep("aB3", 8), at1("stripe-key")},
        {"stripe restricted test", "rk_test_" + rep("aB3", 8), at1("stripe-key")},
        {"anthropic before openai", "key sk-ant-api03-" + rep("aB_-", 8), at1("anthropic-key")},
        {"openai project", "sk-proj-" + rep("aB3-", 8), at1("openai-key")},
        {"openai", "sk-" + rep("aB3_", 8), at1("openai-key")},
        {"slack", "xoxb-1234567890-abc", at1("slack-token")},
        {"slack short", "xoxp-12345", {}},
        {"google", "AIza" + rep("-aB3_", 7), at1("google-api-key")},
        {"jwt", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
         at1("jwt")},
        {"own token", "nvrs_" + kHex64, at1("nuvrel-api-token")},
        {"own token upper hex", "nvrn_" + rep("0123456789ABCDEF", 4), {}},
        {"connection string", "DATABASE_URL=postgres://admin:hunter2@db.local:5432/app",
         at1("connection-string-with-password")},
        {"url without password", "see https://example.org/a:b@c", {}},
        {"mongodb+srv", "mongodb+srv://u:p@cluster", at1("connection-string-with-password")},
        {"two shapes take table order", "AIza" + rep("-aB3_", 7) + " AKIAIOSFODNN7EXAMPLE", at1("aws-access-key")},
        {"shape wins over assignment", "token: ghp_" + kAlnum36, at1("github-token")},

        // credential assignments
        {"16 distinct letters", "password = abcdefghijklmnop", at1("credential-assignment")},
        {"15 letters", "password = abcdefghijklmno", {}},
        {"no entropy", "password = " + rep("a", 16), {}},
        {"placeholder", "password: <your-password-goes-here>", {}},
        {"shell template", "token=${SECRET_TOKEN_VALUE_HERE}", {}},
        {"braces template", "token={{vault_token_value_here}}", {}},
        {"mask", "password: " + rep("*", 20), {}},
        {"mask mixed", "password: " + rep("*.Xx", 5), {}},
        {"constant name", "api_key=MY_SUPER_SECRET_CONSTANT", {}},
        {"own reference", "secret: nuvrel://secret/Servers/db/password", {}},
        {"other reference", "token: op://Private/server/credential-field", {}},
        {"keyword inside word", "mypassword=" + kHigh, {}},
        {"keyword after underscore", "db_password = " + kHigh, {}},
        {"keyword after letter outside ascii", "\xc3\xa9password=" + kHigh, {}},
        {"upper case", "PASSWORD=" + kHigh, at1("credential-assignment")},
        {"title case", "Password: " + kHigh, at1("credential-assignment")},
        {"hyphenated", "api-key: " + kHigh, at1("credential-assignment")},
        {"joined", "clientsecret=" + kHigh, at1("credential-assignment")},
        {"underscored", "auth_key=" + kHigh, at1("credential-assignment")},
        {"double quotes stop value", "password=\"abcdefghijklmno\"pqrs", {}},
        {"single quotes keep value", "password='" + kHigh + "'", at1("credential-assignment")},
        {"blank stops value", "password: abcdefghijklmno pqrs", {}},
        {"only first assignment judged", "password: short token: " + kHigh, {}},
        {"no-break space separator", "password:\xc2\xa0" + kHigh, at1("credential-assignment")},
        {"characters not bytes: 15", "password: " + std::string("αβγδεζηθικλμνξο"), {}},
        {"characters not bytes: 16", "password: " + std::string("αβγδεζηθικλμνξοπ"), at1("credential-assignment")},
        {"invalid utf-8 does not stop the scan", "\xff\xfe password=" + kHigh, at1("credential-assignment")},
        // A malformed byte matches no character, so the value is cut before it.
        {"invalid utf-8 ends the value", "password=abcdefghijklmno\x85" + kHigh, {}},
        {"invalid utf-8 after a whole value", "password=abcdefghijklmnop\xe2\x82", at1("credential-assignment")},

        // where lines are looked at
        {"inside a block", ":::secret[x]\npassword: " + kHigh + "\n:::", {}},
        {"inside a fence", "```\npassword: " + kHigh + "\n```", {{"credential-assignment", 2}}},
        {"fence delimiter lines", "```password=" + kHigh + "\nx\n```\n~~~ password=" + kHigh + "\n~~~", {}},
        {"opening line inside a fence",
         "```\n:::secret[x]\npassword: " + kHigh + "\n```",
         {{"credential-assignment", 3}}},
        {"line numbers after a block",
         ":::secret[a]\nk: 1\nk: 2\nk: 3\n:::\npassword: " + kHigh,
         {{"credential-assignment", 6}}},
        {"crlf numbering",
         ":::secret[a]\r\nk: 1\r\n:::\r\n\r\npassword: " + kHigh + "\r\n",
         {{"credential-assignment", 5}}},
        {"one per line, all lines",
         "AKIAIOSFODNN7EXAMPLE\nplain\npassword: " + kHigh,
         {{"aws-access-key", 1}, {"credential-assignment", 3}}},
        {"empty", "", {}},
        // The block extent is the one encryption uses: a never-closed block stays in clear.
        {"unclosed block is scanned", "intro\n:::secret[x]\npassword: " + kHigh, {{"credential-assignment", 3}}},
        {"fenced closer inside a block", ":::secret[x]\n```\n:::\n```\npassword: " + kHigh + "\n:::", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(scan_plaintext_secrets(c.text), c.want) << c.name;
}

TEST(PlaintextDetector, ConcurrentFirstUse) {
    const std::string text = "x\npassword: " + kHigh;
    std::vector<std::thread> threads;
    std::vector<std::size_t> counts(8);
    for (std::size_t t = 0; t < counts.size(); ++t)
        threads.emplace_back([&, t] { counts[t] = scan_plaintext_secrets(text).size(); });
    for (auto& th : threads) th.join();
    for (auto n : counts) EXPECT_EQ(n, 1u);
}

TEST(PlaintextDetector, JsonForm) {
    const std::vector<PlaintextFinding> f = {{"jwt", 3}, {"credential-assignment", 10}};
    EXPECT_EQ(plaintext_findings_to_json(f), R"([{"kind":"jwt","line":3},{"kind":"credential-assignment","line":10}])");
    EXPECT_EQ(plaintext_findings_to_json({}), "[]");
}

}  // namespace
}  // namespace nuvrel::pages
