#include "generator/strength.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace nuvrel::generator;

namespace {
const char* kAdd = "Add more characters or use a passphrase";
const char* kTwelve = "Consider using at least 12 characters";
const char* kMix = "Mix uppercase, lowercase, numbers, and symbols";
}  // namespace

// The estimate's worked figures: pool by classes, length in UTF-8 bytes, penalties over code points.
TEST(EstimatePasswordStrength, WorkedFigures) {
    const double l26 = std::log2(26.0), l62 = std::log2(62.0), l10 = std::log2(10.0), l52 = std::log2(52.0);
    struct Case {
        const char* password;
        double bits;
        int score;
        const char* label;
        std::size_t suggestions;
    } cases[] = {
        {"", 0, 0, "Very Weak", 3},
        {"hxkqwwmz", 8 * l26 - 3, 1, "Weak", 3},               // one letter twice side by side: 34.60
        {"Hxkqwwmz7", 9 * l62 - 3, 2, "Fair", 1},              // first upper, a digit appended: 50.59
        {"abcd", 4 * l26 - 10, 0, "Very Weak", 3},             // two overlapping rising runs: 8.80
        {"1234", 4 * l10 - 10, 0, "Very Weak", 3},             // 3.29
        {"   ", 3 * l26 - 6, 0, "Very Weak", 3},               // spaces: pool 26, two repeats: 8.10
        {"\xc3\xa9", 12, 0, "Very Weak", 3},                   // one letter of two bytes: pool 64
        {"aaaa", 4 * l26 - 9, 0, "Very Weak", 3},              // 9.80
        {"aBcQ", 4 * l52 - 5, 0, "Very Weak", 3},              // a run regardless of case
        {"zyx9", 4 * std::log2(36.0) - 5, 0, "Very Weak", 3},  // a falling run
        {"97531", 5 * l10, 0, "Very Weak", 3},                 // steps of two are no run
        {"9a8", 3 * std::log2(36.0), 0, "Very Weak", 3},       // a run needs three of one kind
        {"Tr0ub4dor&3xyzqPm", 17 * std::log2(94.0) - 5, 4, "Very Strong", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        auto r = estimate_password_strength(c.password);
        EXPECT_NEAR(r.entropy_bits, c.bits, 1e-9);
        EXPECT_EQ(r.score, c.score);
        EXPECT_EQ(r.label, c.label);
        EXPECT_EQ(r.suggestions.size(), c.suggestions);
    }
    EXPECT_NEAR(estimate_password_strength("hxkqwwmz").entropy_bits, 34.60, 0.005);
    EXPECT_NEAR(estimate_password_strength("Hxkqwwmz7").entropy_bits, 50.59, 0.005);
    EXPECT_NEAR(estimate_password_strength("abcd").entropy_bits, 8.80, 0.005);
    EXPECT_NEAR(estimate_password_strength("1234").entropy_bits, 3.29, 0.005);
}

// Words, names, keyboard rows, dates and substitutions look varied to the class estimate; the
// dictionary-aware figure rates them, every field of the report from that one figure.
TEST(EstimatePasswordStrength, CommonPasswordsRateByTheDictionary) {
    struct Case {
        const char* password;
        int by_classes;  // the class estimate's score, which the dictionary lowers
    } cases[] = {
        {"password1", 2},  {"sunshine", 1},   {"iloveyou", 1},    {"michael1", 2},     // words and names
        {"qwertyuiop", 2}, {"asdfghjkl", 2},  {"1qaz2wsx", 2},    {"zaq12wsx", 2},     // keyboard rows
        {"04/12/1985", 2}, {"1985-04-12", 2}, {"Welcome2024", 3}, {"Summer2023!", 3},  // dates and years
        {"P@ssw0rd", 2},   {"p@$$w0rd", 2},   {"m0nk3y", 1},      {"Dr@g0n!", 2},      // substitutions
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        const auto r = estimate_password_strength(c.password);
        EXPECT_LE(r.score, 1) << r.label;
        EXPECT_LT(r.score, c.by_classes);
        EXPECT_EQ(r, rate_entropy(r.entropy_bits));
    }
    EXPECT_EQ(estimate_password_strength("password1").label, "Very Weak");
}

// Random text holds short chance matches that the dictionary prices low; they must not cost a
// random password its class, nor change any field of its report.
TEST(EstimatePasswordStrength, RandomPasswordsKeepTheClassRating) {
    const double l62 = std::log2(62.0), l94 = std::log2(94.0);
    struct Case {
        const char* password;
        double bits;
    } cases[] = {
        {"N3ApHdeBCulp", 12 * l62},     {"hEDo545PE0nA", 12 * l62},     {"4xEsHxV3iBFa", 12 * l62},
        {"aB3dE6gH9jK2mN5p", 16 * l62}, {"h7Fq2Lw9Zx4Rt8Vb", 16 * l62}, {"Xk9#mQ2$vL7!pR4z", 16 * l94},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(estimate_password_strength(c.password), rate_entropy(c.bits));
    }
}

TEST(RateEntropy, ClassesCrackTimesAndAdvice) {
    struct Case {
        double bits;
        int score;
        const char* crack;
        std::vector<std::string> suggestions;
    } cases[] = {
        {0, 0, "instant", {kAdd, kTwelve, kMix}},
        {-4, 0, "instant", {kAdd, kTwelve, kMix}},
        {27.99, 0, "instant", {kAdd, kTwelve, kMix}},
        {28, 1, "instant", {kAdd, kTwelve, kMix}},
        {36, 2, "instant", {kTwelve, kMix}},
        {39.9, 2, "instant", {kTwelve, kMix}},
        {40, 2, "instant", {kMix}},
        {41, 2, "1 seconds", {kMix}},
        {50, 2, "9 minutes", {kMix}},
        {55, 2, "5 hours", {kMix}},
        {60, 3, "7 days", {}},
        {70, 3, "19 years", {}},
        {80, 3, "192 centuries", {}},
        {85.7, 3, "9957 centuries", {}},
        {85.72, 3, "centuries", {}},
        {90, 3, "centuries", {}},
        {100, 4, "centuries", {}},
    };
    const char* labels[] = {"Very Weak", "Weak", "Fair", "Strong", "Very Strong"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        auto r = rate_entropy(c.bits);
        EXPECT_EQ(r.entropy_bits, c.bits);
        EXPECT_EQ(r.score, c.score);
        EXPECT_EQ(r.label, labels[c.score]);
        EXPECT_EQ(r.crack_time_display, c.crack);
        EXPECT_EQ(r.suggestions, c.suggestions);
    }
}

TEST(RateEntropy, JsonForm) {
    EXPECT_EQ(to_json_text(rate_entropy(0)),
              R"({"entropy_bits":0.0,"crack_time_display":"instant","score":0,"label":"Very Weak","suggestions":[")" +
                  std::string(kAdd) + "\",\"" + kTwelve + "\",\"" + kMix + "\"]}");
    EXPECT_EQ(
        to_json_text(rate_entropy(132)),
        R"({"entropy_bits":132.0,"crack_time_display":"centuries","score":4,"label":"Very Strong","suggestions":[]})");
    EXPECT_EQ(to_json_text(rate_entropy(INFINITY)).substr(0, 20), R"({"entropy_bits":null)");
}
