#include "generator/strength.hpp"

#include <fmt/format.h>
#include <zxcvbn.h>

#include <cmath>
#include <optional>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "generator/json_out.hpp"
#include "platform/opened_library.hpp"

namespace nuvrel::generator {
namespace {

std::string crack_time(double bits) {
    if (!(bits > 0)) return "instant";
    const double t = std::exp2(bits) / 1e12 * 0.5;
    struct Unit {
        double below;
        double per;
        const char* word;
    };
    static constexpr Unit units[] = {
        {60, 1, "seconds"},
        {3'600, 60, "minutes"},
        {86'400, 3'600, "hours"},
        {31'557'600, 86'400, "days"},
        {3'155'760'000, 31'557'600, "years"},
        {31'557'600'000'000, 3'155'760'000, "centuries"},
    };
    if (t < 1) return "instant";
    for (const auto& u : units)
        if (t < u.below) return fmt::format("{:.0f} {}", t / u.per, u.word);
    return "centuries";
}

bool is_ascii_symbol(char32_t c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}
bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_letter(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char32_t fold(char32_t c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

// Three neighbours rising or falling by one each.
bool is_run(char32_t a, char32_t b, char32_t c) {
    const long x = static_cast<long>(a), y = static_cast<long>(b), z = static_cast<long>(c);
    return (y == x + 1 && z == y + 1) || (y == x - 1 && z == y - 1);
}

// The class of the dictionary-aware estimate by its guesses: under 1e3, 1e6, 1e8, 1e10, then above.
std::uint8_t dictionary_score(double bits) {
    static constexpr double bounds[] = {3, 6, 8, 10};
    const double guesses_log10 = bits * std::log10(2.0);
    std::uint8_t score = 0;
    for (double b : bounds)
        if (guesses_log10 >= b) ++score;
    return score;
}

// Opened on first use rather than linked: a linked library would load at every start of the
// program, and only rating a typed password needs it.
decltype(&::ZxcvbnMatch) dictionary_match() {
    static const auto match = [] {
        decltype(&::ZxcvbnMatch) fn = nullptr;
        platform::OpenedLibrary so("libzxcvbn.so.0");
        so.bind(fn, "ZxcvbnMatch");
        if (so.problem().empty()) return fn;
        base::log::error("nuvrel_lib::generator::strength",
                         "[generator] passwords are rated by their characters alone, the dictionary estimate is "
                         "not available: {}",
                         so.problem());
        return decltype(&::ZxcvbnMatch){nullptr};
    }();
    return match;
}

// Bits of the guesses a dictionary-aware attacker needs: words, names, keyboard rows, dates,
// substitutions. The library reads a C string, so a NUL inside the password becomes a byte it
// treats as random rather than the end.
std::optional<double> dictionary_bits(std::string_view p) {
    const auto match = dictionary_match();
    if (!match) return std::nullopt;
    base::SecretString text;
    for (const char& c : p) text.append(c == '\0' ? std::string_view("\x01", 1) : std::string_view(&c, 1));
    return match(text.data(), nullptr, nullptr);
}

}  // namespace

StrengthReport rate_entropy(double x) {
    StrengthReport r;
    r.entropy_bits = x;
    if (x < 28)
        r.score = 0, r.label = "Very Weak";
    else if (x < 36)
        r.score = 1, r.label = "Weak";
    else if (x < 60)
        r.score = 2, r.label = "Fair";
    else if (x < 100)
        r.score = 3, r.label = "Strong";
    else
        r.score = 4, r.label = "Very Strong";
    r.crack_time_display = crack_time(x);
    if (r.score < 2) r.suggestions.emplace_back("Add more characters or use a passphrase");
    if (x < 40) r.suggestions.emplace_back("Consider using at least 12 characters");
    if (r.score < 3) r.suggestions.emplace_back("Mix uppercase, lowercase, numbers, and symbols");
    return r;
}

StrengthReport estimate_password_strength(std::string_view p) {
    if (p.empty()) return rate_entropy(0);
    bool lower = false, upper = false, digit = false, symbol = false, non_ascii = false;
    for (unsigned char b : p) {
        if (b >= 0x80)
            non_ascii = true;
        else if (b >= 'a' && b <= 'z')
            lower = true;
        else if (b >= 'A' && b <= 'Z')
            upper = true;
        else if (b >= '0' && b <= '9')
            digit = true;
        else if (is_ascii_symbol(b))
            symbol = true;
    }
    double pool = 0;
    if (lower) pool += 26;
    if (upper) pool += 26;
    if (digit) pool += 10;
    if (symbol) pool += 32;
    if (non_ascii) pool += 64;
    if (!lower && !upper && !digit && !symbol) pool = non_ascii ? 64 : 26;
    double entropy = std::log2(pool) * static_cast<double>(p.size());

    std::vector<char32_t> cps;
    cps.reserve(p.size());
    for (std::size_t i = 0; i < p.size();) cps.push_back(base::utf8::next(p, i).value_or(base::utf8::kReplacement));
    double penalty = 0;
    for (std::size_t i = 1; i < cps.size(); ++i)
        if (cps[i] == cps[i - 1]) penalty += 3;
    for (std::size_t i = 2; i < cps.size(); ++i) {
        const char32_t a = cps[i - 2], b = cps[i - 1], c = cps[i];
        if (is_ascii_digit(a) && is_ascii_digit(b) && is_ascii_digit(c) && is_run(a, b, c)) penalty += 5;
        if (is_ascii_letter(a) && is_ascii_letter(b) && is_ascii_letter(c) && is_run(fold(a), fold(b), fold(c)))
            penalty += 5;
    }
    entropy -= penalty;
    if (entropy < 0) entropy = 0;
    base::secure_zero(cps.data(), cps.size() * sizeof(char32_t));

    // The classes cannot see a common word, so the dictionary's rating wins where its class is
    // lower; a rating it does not lower stays whole.
    StrengthReport by_classes = rate_entropy(entropy);
    const auto dictionary = dictionary_bits(p);
    if (dictionary && dictionary_score(*dictionary) < by_classes.score) return rate_entropy(*dictionary);
    return by_classes;
}

std::string to_json_text(const StrengthReport& r) {
    return base::json::compact(detail::to_json(r));
}

}  // namespace nuvrel::generator
