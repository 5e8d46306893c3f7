/*
 * Sets or clears the passphrase variable for each row, reads it once through read_serve_passphrase
 * and compares the passphrase or the exact error text.
 */
#include "serve/key_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace nuvrel::serve {
namespace {

// Whatever the value, the variable is gone afterwards, so nothing started later inherits it.
TEST(ReadServePassphrase, TakenAsGivenAndAlwaysRemoved) {
    struct Case {
        // nullopt leaves the variable unset, which has a different message from an empty value.
        std::optional<const char*> value;
        std::optional<const char*> passphrase;
        const char* error;
    } cases[] = {
        {std::nullopt, std::nullopt, "NUVREL_SERVE_PASSPHRASE is not set; it holds the key file's passphrase"},
        {"", std::nullopt, "NUVREL_SERVE_PASSPHRASE is empty"},
        {" \t ", std::nullopt, "NUVREL_SERVE_PASSPHRASE is empty"},
        {" pass phrase ", " pass phrase ", ""},
        {"x", "x", ""},
    };
    for (const auto& c : cases) {
        if (c.value)
            ::setenv(kPassphraseVar, *c.value, 1);
        else
            ::unsetenv(kPassphraseVar);
        auto got = read_serve_passphrase();
        // Checked before the result, so removal is required on refusal too. Blank text counts as
        // empty, yet " pass phrase " keeps its outer spaces.
        EXPECT_EQ(std::getenv(kPassphraseVar), nullptr) << c.value.value_or("(unset)");
        if (c.passphrase) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->view(), *c.passphrase);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace nuvrel::serve
