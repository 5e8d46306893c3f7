// The written form of secret references and block prefixes.
#include "api_client/secret_references.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace nuvrel::api_client {
namespace {

TEST(SecretReferences, WrittenForm) {
    struct Case {
        std::string_view page;
        // No label leaves out ?block= altogether, while an empty label still writes it, as in
        // a.md?block=#.
        std::optional<std::string_view> label;
        std::string_view field;
        std::string_view want;
    };
    // Slashes stay readable in pages and labels, but characters such as #, ?, & and % are escaped
    // inside a part, so the reference's own ? and # remain the only separators.
    const Case cases[] = {
        {"ai/2025-01-02-030405-billing.md", "Prod key", "password",
         "nuvrel://secret/ai/2025-01-02-030405-billing.md?block=Prod%20key#password"},
        {"ai/2025-01-02-030405-billing.md", std::nullopt, "password",
         "nuvrel://secret/ai/2025-01-02-030405-billing.md#password"},
        {"a.md", "team/prod", "k", "nuvrel://secret/a.md?block=team/prod#k"},
        {"a.md", "L", "api key#2", "nuvrel://secret/a.md?block=L#api%20key%232"},
        {"a.md", "\xc3\xa9", "k", "nuvrel://secret/a.md?block=%C3%A9#k"},
        {"a~b.md", "+%", "?&", "nuvrel://secret/a~b.md?block=%2B%25#%3F%26"},
        {"a.md", "", "", "nuvrel://secret/a.md?block=#"},
        {"x y/z.md", " Work ", "user name", "nuvrel://secret/x%20y/z.md?block=%20Work%20#user%20name"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_secret_reference(c.page, c.label, c.field), c.want) << c.want;
    EXPECT_EQ(secret_reference_for("a.md", "L", "f"), "nuvrel://secret/a.md?block=L#f");
    // Escapes have two upper-case hex digits, so the byte 0x01 keeps its leading zero.
    EXPECT_EQ(percent_encode_reference("AZaz09-._~/\x01\xff"), "AZaz09-._~/%01%FF");
}

// The prefix ends right after the #, ready for a name to be appended. Plain appending equals the
// full form only for names that need no escaping, such as password.
TEST(SecretReferences, PrefixTakesAFieldName) {
    const std::string prefix = secret_reference_prefix("notes/a b.md", "DB");
    EXPECT_EQ(prefix, "nuvrel://secret/notes/a%20b.md?block=DB#");
    EXPECT_EQ(prefix + "password", secret_reference_for("notes/a b.md", "DB", "password"));
}

}  // namespace
}  // namespace nuvrel::api_client
