/*
 * Runs JSON option texts through the option reader and the passphrase composer, and checks the
 * word tables they draw on. Phrases are random, so the tests do not compare whole values: they
 * split a phrase at its separator, look the pieces up in sets built from the tables, and compare
 * the entropy with figures worked out from word count and list size. The tables themselves are
 * pinned by hash. The last test makes random draws fail and expects an error in place of a phrase.
 */
#include "generator/passphrase.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <set>

#include "base/json.hpp"
#include "crypto/random_source.hpp"
#include "generator/word_lists.hpp"

using namespace nuvrel::generator;
namespace json = nuvrel::base::json;

namespace {

std::string sha256_hex(std::string_view s) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

// A text the reader rejects marks the test as failed but does not stop it; the caller goes on with
// default options.
PassphraseOptions phrase_opts(std::string_view text) {
    auto r = json::read_text(text, &read_passphrase_options);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r.value_or(PassphraseOptions{});
}

// Cuts at each occurrence of sep, so n separators give n + 1 pieces and an empty text gives one
// empty piece. sep must not be empty: it would be found at position 0 again and again and the loop
// would not end. The pieces are copies, which lets callers pass a view into a temporary phrase.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    for (;;) {
        auto p = s.find(sep);
        out.emplace_back(s.substr(0, p));
        if (p == std::string_view::npos) return out;
        s.remove_prefix(p + sep.size());
    }
}

const std::set<std::string_view> kEff(eff_words().begin(), eff_words().end());

}  // namespace

// The tables are the published lists: written back in their published form they hash alike.
TEST(WordLists, PublishedForm) {
    std::string eff;
    for (std::size_t i = 0; i < eff_words().size(); ++i) {
        std::string dice;
        // The index in base 6, written with digits 1 to 6 and each higher digit put in front: i =
        // 0 gives 11111, i = 7 gives 11122 and i = 7775 gives 66666.
        for (std::size_t k = 0, x = i; k < 5; ++k, x /= 6) dice.insert(dice.begin(), static_cast<char>('1' + x % 6));
        eff += dice + "\t" + std::string(eff_words()[i]) + "\n";
    }
    EXPECT_EQ(sha256_hex(eff), "addd35536511597a02fa0a9ff1e5284677b8883b83e986e43f15a3db996b903e");
    std::string bip39;
    for (auto w : bip39_words()) bip39 += std::string(w) + "\n";
    EXPECT_EQ(sha256_hex(bip39), "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
}

// Word counts are held to 3 to 12, so 1 gives 3 words and 20 gives 12. An EFF word is worth
// log2(7776), about 12.92 bits, and a BIP39 word 11, so three BIP39 words make 33. The added digit
// counts for log2(10) only; where it stands adds nothing.
TEST(ComposePassphrase, CountsListsAndFigures) {
    struct Case {
        const char* options;
        std::size_t words;
        double bits;
        const char* label;
    } cases[] = {
        {R"({"word_count":1})", 3, 3 * std::log2(7776.0), "Fair"},
        {R"({"word_count":20})", 12, 12 * std::log2(7776.0), "Very Strong"},
        {R"({"word_count":5})", 5, 5 * std::log2(7776.0), "Strong"},
        {R"({"word_count":6})", 6, 6 * std::log2(7776.0), "Strong"},
        {R"({"word_count":8})", 8, 8 * std::log2(7776.0), "Very Strong"},
        {R"({"word_count":3,"word_list":"bip39"})", 3, 33, "Weak"},
        {R"({"word_count":12,"word_list":"bip39"})", 12, 132, "Very Strong"},
        {R"({"word_count":4,"include_number":true})", 4, 4 * std::log2(7776.0) + std::log2(10.0), "Fair"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        auto g = compose_passphrase(phrase_opts(c.options));
        ASSERT_TRUE(g);
        EXPECT_DOUBLE_EQ(g->entropy_bits, c.bits);
        EXPECT_EQ(g->strength.label, c.label);
        // EFF words may hold a hyphen themselves.
        EXPECT_GE(split(g->value.view(), "-").size(), c.words);
    }
    EXPECT_NEAR(compose_passphrase(phrase_opts(R"({"word_count":3})"))->entropy_bits, 38.77, 0.005);
    EXPECT_NEAR(compose_passphrase(phrase_opts(R"({"word_count":5})"))->entropy_bits, 64.62, 0.005);
    EXPECT_NEAR(compose_passphrase(phrase_opts(R"({"word_count":6})"))->entropy_bits, 77.55, 0.005);
    EXPECT_NEAR(compose_passphrase(phrase_opts(R"({"word_count":8})"))->entropy_bits, 103.40, 0.005);
}

TEST(ComposePassphrase, SeparatorsCapitalsAndDigit) {
    const std::set<std::string_view> bip39(bip39_words().begin(), bip39_words().end());
    for (int i = 0; i < 200; ++i) {
        auto words =
            split(compose_passphrase(phrase_opts(R"({"word_count":5,"separator":" :: "})"))->value.view(), " :: ");
        ASSERT_EQ(words.size(), 5u);
        for (const auto& w : words) EXPECT_TRUE(kEff.count(w)) << w;

        auto caps = split(
            compose_passphrase(phrase_opts(R"({"word_count":12,"separator":" ","capitalize":true})"))->value.view(),
            " ");
        for (auto w : caps) {
            ASSERT_TRUE(w[0] >= 'A' && w[0] <= 'Z') << w;
            w[0] = static_cast<char>(w[0] + 32);
            EXPECT_TRUE(kEff.count(w)) << w;  // only the first letter changed, "t-shirt" becomes "T-shirt"
        }

        auto bw = split(
            compose_passphrase(phrase_opts(R"({"word_count":4,"word_list":"bip39","separator":"+"})"))->value.view(),
            "+");
        for (const auto& w : bw) EXPECT_TRUE(bip39.count(w)) << w;

        std::string v(
            compose_passphrase(phrase_opts(R"({"word_count":4,"include_number":true,"separator":" "})"))->value.view());
        auto nw = split(v, " ");
        // Counting over the whole phrase and then at the word ends pins both facts: there is one
        // digit, and it closes a word. Without it that word must be in the list again.
        std::size_t digits = std::count_if(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
        EXPECT_EQ(digits, 1u) << v;
        std::size_t with_digit = 0;
        for (auto w : nw) {
            if (w.back() >= '0' && w.back() <= '9') {
                ++with_digit;
                w.pop_back();
            }
            EXPECT_TRUE(kEff.count(w)) << v;
        }
        EXPECT_EQ(with_digit, 1u) << v;
    }
    // Absent: "-"; empty: the words run together.
    auto dashed = split(compose_passphrase(phrase_opts(R"({"word_count":3,"word_list":"bip39"})"))->value.view(), "-");
    // BIP39 is used here because its words hold no hyphen, so the piece count can be exact.
    ASSERT_EQ(dashed.size(), 3u);
    for (const auto& w : dashed) EXPECT_TRUE(bip39.count(w)) << w;
    std::string glued(
        compose_passphrase(phrase_opts(R"({"word_count":3,"word_list":"bip39","separator":""})"))->value.view());
    EXPECT_TRUE(std::all_of(glued.begin(), glued.end(), [](char c) { return c >= 'a' && c <= 'z'; })) << glued;
    // The shortest BIP39 words have three letters: 3 * 3 = 9.
    EXPECT_GE(glued.size(), 9u);
}

// Columns point at the last character read: in the second text the closing quote of "diceware" is
// character 38. A null separator is an error, unlike a missing one, which gives "-".
TEST(ComposePassphrase, ReadingAndFailure) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"{}", "missing field `word_count` at line 1 column 2"},
        {R"({"word_count":3,"word_list":"diceware"})",
         "unknown variant `diceware`, expected `eff` or `bip39` at line 1 column 38"},
        {R"({"word_count":3,"separator":null})", "invalid type: null, expected a string at line 1 column 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = json::read_text(c.text, &read_passphrase_options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    nuvrel::crypto::testing::ScopedRandomFailure fail;
    EXPECT_EQ(compose_passphrase(phrase_opts(R"({"word_count":3})")).error(), "RNG failure");
}
