/*
 * Composes a random password from the enabled character classes and rates it by its pool of
 * distinct characters. Exclusions are applied to each class first, and classes left empty drop
 * out. One character per remaining class is drawn, the rest come from the joined pool, and a
 * shuffle hides which were which. The cap on symbols comes last, because it works on the finished
 * positions. Working buffers that hold the password are sized in advance, so that wiping them
 * reaches every copy they made.
 */
#include "generator/password.hpp"

#include <algorithm>
#include <cmath>

#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "generator/draws.hpp"

namespace nuvrel::generator {
namespace {

constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";
constexpr std::u32string_view kAmbiguous = U"01IOl";
constexpr std::u32string_view kProblematic = U"\"'<>\\`{}";

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    // There are never more characters than bytes, so this is enough room. Bytes that do not decode
    // become the replacement character.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(base::utf8::next(s, i).value_or(base::utf8::kReplacement));
    return out;
}

// Wipes the drawn characters however the call ends.
struct WipedChars {
    std::vector<char32_t> v;
    // Covers the capacity, not just the size. Blocks given up by a growing vector would be missed,
    // so the user must reserve before the first character goes in.
    ~WipedChars() { base::secure_zero(v.data(), v.capacity() * sizeof(char32_t)); }
};

constexpr base::json::Record kPasswordOptions{
    "struct PasswordOptions",
    base::json::kObjectOnly,
    base::json::field("length", &PasswordOptions::length),
    base::json::field("uppercase", &PasswordOptions::uppercase, base::json::Presence::Optional),
    base::json::field("lowercase", &PasswordOptions::lowercase, base::json::Presence::Optional),
    base::json::field("numbers", &PasswordOptions::numbers, base::json::Presence::Optional),
    base::json::field("special", &PasswordOptions::special, base::json::Presence::Optional),
    base::json::field("exclude_ambiguous", &PasswordOptions::exclude_ambiguous, base::json::Presence::Optional),
    base::json::field("exclude_problematic", &PasswordOptions::exclude_problematic, base::json::Presence::Optional),
    base::json::field("custom_special", &PasswordOptions::custom_special, base::json::Presence::Optional),
    base::json::field("max_symbols", &PasswordOptions::max_symbols, base::json::Presence::Optional),
};

}  // namespace

std::expected<PasswordOptions, base::json::JsonError> read_password_options(const base::json::Value& v) {
    return kPasswordOptions.read(v);
}

bool is_excluded_char(char32_t c, const PasswordOptions& o) {
    if (o.exclude_ambiguous && kAmbiguous.find(c) != std::u32string_view::npos) return true;
    if (o.exclude_problematic && kProblematic.find(c) != std::u32string_view::npos) return true;
    return false;
}

std::vector<char32_t> build_char_class(std::string_view source, const PasswordOptions& o) {
    std::vector<char32_t> out = code_points(source);
    // Custom symbols are filtered like the built-in classes. Excluding ambiguous characters leaves
    // 24 upper-case letters, 25 lower-case ones and 8 digits. Characters given twice stay twice
    // and are drawn more often.
    std::erase_if(out, [&](char32_t c) { return is_excluded_char(c, o); });
    return out;
}

std::expected<GeneratedValue, std::string> compose_password(const PasswordOptions& o) {
    RandomDraws draws;
    return compose_password(o, draws);
}

std::expected<GeneratedValue, std::string> compose_password(const PasswordOptions& o, RandomDraws& draws) {
    const std::size_t length = std::clamp<std::size_t>(o.length, 4, 128);
    if (!o.uppercase && !o.lowercase && !o.numbers && !o.special)
        return std::unexpected(std::string("At least one character category must be enabled"));
    // A custom set that is present but empty still replaces the defaults, which leaves the symbol
    // class empty.
    const std::string_view symbol_source = o.custom_special ? std::string_view(*o.custom_special) : kDefaultSymbols;

    std::vector<std::vector<char32_t>> classes;
    if (o.uppercase) classes.push_back(build_char_class(kUpper, o));
    if (o.lowercase) classes.push_back(build_char_class(kLower, o));
    if (o.numbers) classes.push_back(build_char_class(kDigits, o));
    if (o.special) classes.push_back(build_char_class(symbol_source, o));
    // An empty class has nothing to draw from, so it must go before the draws below. Custom
    // symbols of {} with the problematic ones excluded end up here.
    std::erase_if(classes, [](const auto& c) { return c.empty(); });
    if (classes.empty()) return std::unexpected(std::string("No characters available after applying exclusions"));

    std::vector<char32_t> pool;
    for (const auto& c : classes) pool.insert(pool.end(), c.begin(), c.end());

    WipedChars result;
    // There are at most four classes and length is at least 4, so the guaranteed characters always
    // fit and result.v never grows past this block.
    result.v.reserve(std::max(length, classes.size()));
    for (const auto& c : classes) {
        auto k = draws.pick_random_index(c.size());
        NUVREL_CHECK(k);
        result.v.push_back(c[*k]);
    }
    while (result.v.size() < length) {
        auto k = draws.pick_random_index(pool.size());
        NUVREL_CHECK(k);
        result.v.push_back(pool[*k]);
    }
    // Fisher-Yates shuffle from the back: place i - 1 swaps with one of the first i places, itself
    // included. Without it the first characters would follow the order of the classes.
    for (std::size_t i = result.v.size(); i >= 2; --i) {
        auto j = draws.pick_random_index(i);
        NUVREL_CHECK(j);
        std::swap(result.v[i - 1], result.v[*j]);
    }

    if (o.max_symbols && o.special) {
        // A character counts as a symbol if it is in the symbol source, so a letter in a custom
        // set counts too and is kept out of the replacements.
        const std::vector<char32_t> symbols = code_points(symbol_source);
        auto is_symbol = [&](char32_t c) { return std::find(symbols.begin(), symbols.end(), c) != symbols.end(); };
        std::vector<char32_t> replacement;
        for (char32_t c : pool)
            if (!is_symbol(c)) replacement.push_back(c);
        // With only symbols in the pool there is nothing to put in their place, and the cap is not
        // applied.
        if (!replacement.empty()) {
            std::vector<std::size_t> positions;
            for (std::size_t p = 0; p < result.v.size(); ++p)
                if (is_symbol(result.v[p])) positions.push_back(p);
            std::size_t count = positions.size();
            while (count > *o.max_symbols) {
                auto k = draws.pick_random_index(count);
                NUVREL_CHECK(k);
                const std::size_t p = positions[*k];
                // The last live position fills the gap, so no position is picked twice. With
                // positions 1, 4, 6 and a cap of 1, picking 1 leaves 6, 4 for the next round.
                // Replacements are never symbols, so count stays exact.
                positions[*k] = positions[count - 1];
                auto r = draws.pick_random_index(replacement.size());
                NUVREL_CHECK(r);
                result.v[p] = replacement[*r];
                --count;
            }
        }
    }

    std::string text;
    // A character takes at most 4 bytes in UTF-8, so text does not move and leave an unwiped copy
    // behind.
    text.reserve(result.v.size() * 4);
    for (char32_t c : result.v) base::utf8::append(text, c);
    base::SecretString value(text);
    base::secure_zero(text.data(), text.size());
    // A character the pool holds twice is likelier, not a second choice: only distinct ones add bits.
    std::vector<char32_t> distinct = pool;
    std::ranges::sort(distinct);
    const auto repeats = std::ranges::unique(distinct);
    distinct.erase(repeats.begin(), repeats.end());
    // The default classes hold 62 distinct characters, so a length of 16 gives about 95.3 bits.
    const double bits = std::log2(static_cast<double>(distinct.size())) * static_cast<double>(length);
    return make_generated(std::move(value), bits);
}

}  // namespace nuvrel::generator
