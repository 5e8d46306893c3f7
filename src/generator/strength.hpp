#pragma once
// Strength of a password: a class from its entropy, the time to find it and advice.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::generator {

struct StrengthReport {
    double entropy_bits = 0;
    std::string crack_time_display;
    std::uint8_t score = 0;
    std::string label;
    std::vector<std::string> suggestions;

    friend bool operator==(const StrengthReport&, const StrengthReport&) = default;
};

StrengthReport rate_entropy(double entropy_bits);
// Estimates the entropy of a password typed by somebody else from the classes it uses, less
// penalties for repeats and runs; where a dictionary-aware estimate (words, keyboard rows, dates,
// substitutions) puts it in a lower class, that estimate is rated instead. The password is
// neither kept nor logged.
StrengthReport estimate_password_strength(std::string_view password);

// Compact JSON: entropy_bits, crack_time_display, score, label, suggestions.
std::string to_json_text(const StrengthReport& r);

}  // namespace nuvrel::generator
